#pragma once

// The fields of a task record, in the order state.json writes them. This list is the one place a
// field is declared: the record, its state.json codec, the API's two encoders, the client's reader
// and the UI's TypeScript type are all made from it (record.h, record.cpp, ui_type.cpp).
//
// X(kind, Member, "jsonKey", presence, where, source)
//   kind      Text (std::string), Bool, Time (optional time), Texts (list of strings),
//             Processes, DeclaredProcesses, HTTPProbes, Usage (records of their own in record.h)
//   presence  Always: written even when empty; IfSet: left out while empty (a Bool while false)
//   where     Both: state.json and the API; StateFile or Api: only there
//   source    where the task definition (taskconfig::Task) holds it, as VANTOR_FROM(path), or
//             Runtime for what the runner sets; the runner copies a definition field over on every
//             load, and scanning keeps it in the task summaries it hands on

// A definition field, reached from a task definition `t` (a reference, so that it can be copied).
#define VANTOR_FROM(path) \
  [](auto& t) -> auto& { return t.path; }

#define VANTOR_TASK_FIELDS(X)                                                          \
  X(Text, Key, "key", Always, Both, Runtime)                                           \
  X(Text, Project, "project", IfSet, Both, Runtime)                                    \
  X(Text, Name, "name", Always, Both, VANTOR_FROM(Name))                               \
  X(Text, Description, "description", IfSet, Both, VANTOR_FROM(Description))           \
  X(Texts, Tags, "tags", IfSet, Both, VANTOR_FROM(Tags))                               \
  X(Text, Version, "version", Always, Both, VANTOR_FROM(Version))                      \
  X(Text, SourcePath, "sourcePath", Always, Both, VANTOR_FROM(SourcePath))             \
  X(Text, Status, "status", IfSet, Both, Runtime)                                      \
  X(Bool, Running, "running", Always, Both, Runtime)                                   \
  X(Text, RunID, "runId", IfSet, Both, Runtime)                                        \
  X(Time, StartedAt, "startedAt", IfSet, Both, Runtime)                                \
  X(Time, StoppedAt, "stoppedAt", IfSet, Both, Runtime)                                \
  X(Text, LastError, "lastError", IfSet, Both, Runtime)                                \
  X(Time, KeepAliveUntil, "keepAliveUntil", IfSet, Both, Runtime)                      \
  X(Bool, KeepAliveForever, "keepAliveForever", IfSet, Both, Runtime)                  \
  X(Processes, Processes, "processes", IfSet, Both, Runtime)                           \
  X(DeclaredProcesses, DeclaredProcesses, "declaredProcesses", IfSet, Both,            \
    VANTOR_FROM(Processes))                                                            \
  X(HTTPProbes, HTTPProbes, "httpProbes", IfSet, Both, VANTOR_FROM(Health.HTTP))       \
  X(Text, LogDir, "logDir", IfSet, Both, Runtime)                                      \
  X(Text, LogURLBase, "logURLBase", IfSet, Both, Runtime)                              \
  X(Text, Workdir, "workdir", IfSet, Both, VANTOR_FROM(Workspace.Workdir))             \
  X(Text, StopFile, "stopFile", IfSet, Both, VANTOR_FROM(Watch.StopFile))              \
  X(Texts, RestartFiles, "restartFiles", IfSet, Both, VANTOR_FROM(Watch.RestartFiles)) \
  X(Text, StateFile, "stateFile", IfSet, Both, VANTOR_FROM(Watch.StateFile))           \
  X(Usage, Usage, "usage", IfSet, Api, Runtime)                                        \
  X(Bool, Ready, "ready", IfSet, Both, Runtime)                                        \
  X(Time, ReadyAt, "readyAt", IfSet, Both, Runtime)
