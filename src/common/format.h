#pragma once
// Printf-style formatting with Go's verbs, for the system's own texts:
//   %s %d %v %+v %w %f %x %X %q %t %c %e %g %%  with flags (+ - # 0 space), width and precision.
// %+v of a record prints its fields with names, of an error its text and call stacks, of a byte
// list its decimal values ("[1 2 3]"); %w embeds an error's text (Errorf keeps it as the cause).
//
// Types format through `void goFormat(std::string& out, const FmtSpec& spec) const` (member) or a
// free `goFormat(std::string&, const T&, const FmtSpec&)` found by ADL; built-in overloads cover
// numbers, strings, bools, errors, byte lists, vectors, maps, optionals and pointers.
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace tcd {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

// Built-in formatting of the basic kinds.
void goFormatInt(std::string& out, int64_t v, const FmtSpec& s);
void goFormatUint(std::string& out, uint64_t v, const FmtSpec& s);
void goFormatFloat(std::string& out, double v, const FmtSpec& s, bool is32 = false);
void goFormatString(std::string& out, std::string_view v, const FmtSpec& s);
void goFormatBool(std::string& out, bool v, const FmtSpec& s);
void goFormatBytes(std::string& out, std::span<const uint8_t> v, const FmtSpec& s);
void goFormatError(std::string& out, const Error& v, const FmtSpec& s);
void goFormatNil(std::string& out, const FmtSpec& s);
/// Go's %v of a float64: shortest form, exponent when exp < -4 or >= 21 ("1e+21", "1e-05").
std::string goFloatV(double v, bool is32 = false);

/// Builds "{Name:value Other:value}" (with %+v) or "{value value}" (with %v) for record types.
class FieldWriter {
 public:
  FieldWriter(std::string& out, const FmtSpec& s) : out_(out), spec_(s) { out_ += '{'; }
  ~FieldWriter() { out_ += '}'; }
  template <class T>
  FieldWriter& operator()(std::string_view name, const T& value);

 private:
  std::string& out_;
  FmtSpec spec_;
  bool first_ = true;
};

template <class T>
void goFormatValue(std::string& out, const T& v, const FmtSpec& s);

namespace fmt_detail {
template <class T>
concept HasMemberGoFormat = requires(const T& t, std::string& o, const FmtSpec& s) {
  t.goFormat(o, s);
};
template <class T>
concept HasFreeGoFormat = requires(const T& t, std::string& o, const FmtSpec& s) {
  goFormat(o, t, s);
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace fmt_detail

template <class T>
void goFormatValue(std::string& out, const T& v, const FmtSpec& s) {
  using U = std::remove_cvref_t<T>;
  if constexpr (fmt_detail::HasMemberGoFormat<U>) {
    v.goFormat(out, s);
  } else if constexpr (fmt_detail::HasFreeGoFormat<U>) {
    goFormat(out, v, s);
  } else if constexpr (std::is_same_v<U, Error>) {
    goFormatError(out, v, s);
  } else if constexpr (std::is_same_v<U, bool>) {
    goFormatBool(out, v, s);
  } else if constexpr (std::is_same_v<U, char>) {
    goFormatString(out, std::string_view(&v, 1), s);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    goFormatInt(out, static_cast<int64_t>(v), s);
  } else if constexpr (std::is_integral_v<U>) {
    goFormatUint(out, static_cast<uint64_t>(v), s);
  } else if constexpr (std::is_enum_v<U>) {
    goFormatInt(out, static_cast<int64_t>(v), s);
  } else if constexpr (std::is_floating_point_v<U>) {
    goFormatFloat(out, static_cast<double>(v), s, std::is_same_v<U, float>);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    goFormatString(out, std::string_view(v), s);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                       std::is_same_v<U, std::span<const uint8_t>> ||
                       std::is_same_v<U, std::span<uint8_t>>) {
    goFormatBytes(out, std::span<const uint8_t>(v.data(), v.size()), s);
  } else if constexpr (fmt_detail::IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      goFormatValue(out, e, s);
    }
    out += ']';
  } else if constexpr (fmt_detail::IsMap<U>::value) {
    out += "map[";
    bool first = true;
    std::map<std::string, std::string> sorted;  // Go prints maps with sorted keys
    for (const auto& [k, val] : v) {
      std::string ks, vs;
      goFormatValue(ks, k, s);
      goFormatValue(vs, val, s);
      sorted.emplace(std::move(ks), std::move(vs));
    }
    for (const auto& [k, val] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += val;
    }
    out += ']';
  } else if constexpr (fmt_detail::IsOptional<U>::value) {
    if (v) {
      goFormatValue(out, *v, s);
    } else {
      goFormatNil(out, s);
    }
  } else if constexpr (fmt_detail::IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (v) {
      goFormatValue(out, *v, s);
    } else {
      goFormatNil(out, s);
    }
  } else {
    static_assert(sizeof(U) == 0, "no goFormat for this type");
  }
}

template <class T>
FieldWriter& FieldWriter::operator()(std::string_view name, const T& value) {
  if (!first_) out_ += ' ';
  first_ = false;
  if (spec_.plus) {
    out_ += name;
    out_ += ':';
  }
  goFormatValue(out_, value, spec_);
  return *this;
}

/// One formatting argument (type-erased reference; valid only during the call).
class FmtArg {
 public:
  template <class T>
  FmtArg(const T& v)  // NOLINT: implicit by design
      : ptr_(&v), fn_([](std::string& out, const void* p, const FmtSpec& s) {
          goFormatValue(out, *static_cast<const T*>(p), s);
        }) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) err_ = &v;
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      is_int_ = true;
      int_value_ = static_cast<int64_t>(v);
    }
  }
  FmtArg(const char* v)  // NOLINT
      : sv_(v ? v : ""), ptr_(&sv_), fn_([](std::string& out, const void* p, const FmtSpec& s) {
          goFormatString(out, *static_cast<const std::string_view*>(p), s);
        }) {}
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  void format(std::string& out, const FmtSpec& s) const { fn_(out, ptr_, s); }
  const Error* error() const { return err_; }
  bool isInt() const { return is_int_; }
  int64_t intValue() const { return int_value_; }

 private:
  std::string_view sv_;  // a const char* argument, kept here
  const void* ptr_;
  void (*fn_)(std::string&, const void*, const FmtSpec&);
  const Error* err_ = nullptr;
  bool is_int_ = false;
  int64_t int_value_ = 0;
};

/// Formats into `out`; returns the first error given to %w (success when none).
Error vformatInto(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  std::string out;
  (void)vformatInto(out, format, std::span<const FmtArg>(list, sizeof...(A)));
  return out;
}

/// Like Go's fmt.Errorf: the formatted text; the error given to %w becomes the cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  std::string out;
  Error cause = vformatInto(out, format, std::span<const FmtArg>(list, sizeof...(A)));
  return Error::Wrap(std::move(out), std::move(cause));
}

/// Go's fmt.Sprint: operands joined, a space between two operands when neither is a string.
/// Sprintln: always a space between operands (no trailing newline here).
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  FmtSpec spec;
  (
      [&] {
        if (!first) out += ' ';
        first = false;
        goFormatValue(out, args, spec);
      }(),
      ...);
  return out;
}

}  // namespace tcd
