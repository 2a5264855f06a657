/*
 * Starts the daemon in velmora mode against an in-process test host that serves a catalog naming
 * one project. It checks that registration is a POST to /runtime carrying the token from the token
 * file, with surrounding whitespace trimmed, as a bearer header. The body holds the daemon's
 * listen address and path prefixes. The catalog's project shows up in the task API. When the
 * catalog fetch during a reload answers 401, the daemon registers again.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/testutil.h"
#include "e2e_util.h"
#include "velmorahost/testhost.h"

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;

TEST(VelmoraMode, RegistersWithBearerAndReRegistersAfterHostRefusal) {
  testutil::TempDir dir;
  dir.Write("shop/.vantor/project.yaml", "name: shop\n");
  dir.Write("shop/.vantor/tasks/api.yaml",
            "name: api\nversion: 1\nprocesses:\n  - name: m\n    cmd: sleep 30\n");
  velmorahost::TestHost host;
  ASSERT_TRUE(host.Ok());
  host.SetCatalog(R"({"version":1,"generation":7,"projects":[{"velmoraProjectId":"p1",)"
                  R"("name":"Shop","repoRoot":")" +
                  dir.Path("shop") + R"("}],"workspaces":[]})");

  Daemon d({"--mode", "velmora"}, "",
           {"VELMORA_API_BASE=" + host.BaseURL() + "/", "VELMORA_RUNNER_TOKEN=",
            "VELMORA_RUNNER_TOKEN_FILE=" + dir.Write("token", "  secret-token \n")});
  std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Stderr();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(url, "http://127.0.0.1:19090");

  ASSERT_TRUE(host.WaitForRequests("/runtime", 1, 10s)) << d.Stderr();
  auto reg = host.Requests("/runtime").front();
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.Header("Authorization").value_or(""), "Bearer secret-token");
  EXPECT_NE(reg.body.find("\"listenAddr\":\"" + url.substr(7) + "\""), std::string::npos)
      << reg.body;
  EXPECT_NE(reg.body.find("\"apiPrefix\":\"/vantor/api\",\"uiPrefix\":\"/vantor/velmora\""),
            std::string::npos)
      << reg.body;

  auto [status, body] = Http("GET", url + "/vantor/api/tasks");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"project\":\"shop\""), std::string::npos) << body;

  // A host that no longer knows us: the catalog fetch of a reload gets 401, which makes the
  // daemon register again long before its 15 s heartbeat.
  host.SetAnswer("/catalog", velmorahost::HostAnswer::Code(401));
  // The count before the reload, so that only a new registration satisfies the wait.
  size_t before = host.Requests("/runtime").size();
  auto [rs, rbody] = Http("POST", url + "/vantor/api/reload", "{}");
  EXPECT_NE(rs, 200) << rbody;
  EXPECT_TRUE(host.WaitForRequests("/runtime", before + 1, 10s));
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace vantor::e2e
