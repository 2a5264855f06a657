// The compiled part of {fmt}, built into vantorctl itself. Linked against the shared libfmt, the
// client loaded the shared C++ runtime (libfmt needs it) beside the static one it carries, and
// resolving that library's symbols was a good part of every start. The library's own header
// holds these definitions; the package ships no static archive.
#include <fmt/format-inl.h>
#include <fmt/format.h>

// The instantiations the library compiles for char, which the header only declares.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template void buffer<char>::append(const char*, const char*);
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
}  // namespace detail
FMT_END_NAMESPACE
