// Declaring a method of a class in one place: its name, its kind, its
// parameters (each with the converter of its argument and, when it may be
// omitted, its default), its docstring and its body. The binder's signature,
// the text signature that Python shows and the converted arguments that the
// body receives all derive from that one declaration.
//
//   constexpr auto kPreferences = method(
//       "preferences", Kind::kShared,
//       params(arg("domain", convert_optional<convert_str>, Default::kNone)),
//       "Get crystallized preferences, optionally filtered by domain.",
//       [](MemoryState& state, std::optional<std::string> domain) -> Ref { ... });
//
// is "preferences($self, domain=None)": `domain` can be given by position or
// keyword, an omitted one is converted from None exactly as a None given, and
// a TypeError from its converter reads "argument 'domain': ...". The body
// gets one argument per parameter, of the type its converter fills, after
// what the kind gives it (see Kind), and returns a new reference (null with
// an exception set). Running the body (binding, checking self, taking a use)
// is the class's frame: see module.cpp. Arguments are converted before the
// body runs, so a body that gives up the interpreter lock around its engine
// work (without_interpreter, frame.hpp) touches no Python object meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/src/args.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// How a method is called, and what its body gets before the arguments.
enum class Kind {
  kStatic,     // a static method or a constructor: the arguments only
  kShared,     // an instance method under a shared use of the instance: the instance's state
  kExclusive,  // an instance method using the instance exclusively: the instance's state
  kSelfOnly,   // an instance method that only checks the type of self (no thread check, no use): self, borrowed
  kClosing,    // as kExclusive, and runs on a closed instance too (it closes it): the instance's state
};

// The default of an optional parameter: the Python value that an omitted
// argument stands for, converted as if it had been given: None, False, True
// or a non-negative integer.
class Default {
 public:
  static const Default kNone;
  static const Default kFalse;
  static const Default kTrue;
  static constexpr Default integer(unsigned long value) { return Default(Value::kInteger, value); }

  // The default as a new reference to its object.
  Ref object() const;
  // How the text signature shows it.
  std::string text() const;

 private:
  enum class Value { kNone, kFalse, kTrue, kInteger };
  constexpr Default(Value value, unsigned long integer) : value_(value), integer_(integer) {}

  Value value_;
  unsigned long integer_;  // the integer, when value_ is kInteger
};

inline constexpr Default Default::kNone{Value::kNone, 0};
inline constexpr Default Default::kFalse{Value::kFalse, 0};
inline constexpr Default Default::kTrue{Value::kTrue, 0};

// One parameter: its name, the converter of its argument into the body's T,
// and its default when it is optional.
template <class T>
struct Param {
  const char* name;
  bool (*convert)(PyObject*, T&);
  std::optional<Default> fallback;  // empty for a required parameter
  bool keyword_only = false;        // given by keyword only; then always optional
};

// A required parameter.
template <class T>
constexpr Param<T> arg(const char* name, bool (*convert)(PyObject*, T&)) {
  return {name, convert, std::nullopt};
}
// An optional parameter, shown as "name=<default>".
template <class T>
constexpr Param<T> arg(const char* name, bool (*convert)(PyObject*, T&), Default fallback) {
  return {name, convert, fallback};
}

// An optional parameter that can only be given by keyword, shown after a
// "*" in the text signature: "name=<default>".
template <class T>
constexpr Param<T> keyword_arg(const char* name, bool (*convert)(PyObject*, T&), Default fallback) {
  return {name, convert, fallback, true};
}

// The parameters of a method, in order.
template <class... T>
struct Params {
  static constexpr std::size_t kCount = sizeof...(T);
  std::tuple<Param<T>...> list;

  constexpr std::array<const char*, kCount> names() const {
    return std::apply([](const auto&... param) { return std::array<const char*, kCount>{param.name...}; }, list);
  }
  constexpr std::array<std::optional<Default>, kCount> defaults() const {
    return std::apply(
        [](const auto&... param) { return std::array<std::optional<Default>, kCount>{param.fallback...}; }, list);
  }
  // How many parameters come before the first keyword-only one.
  constexpr std::size_t positional() const {
    const std::array<bool, kCount> keyword = std::apply(
        [](const auto&... param) { return std::array<bool, kCount>{param.keyword_only...}; }, list);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (keyword[i]) return i;
    }
    return kCount;
  }
  // Whether every parameter after a keyword-only one is keyword-only too.
  constexpr bool keyword_only_last() const {
    const std::array<bool, kCount> keyword = std::apply(
        [](const auto&... param) { return std::array<bool, kCount>{param.keyword_only...}; }, list);
    for (std::size_t i = 1; i < kCount; ++i) {
      if (keyword[i - 1] && !keyword[i]) return false;
    }
    return true;
  }
  // How many parameters are required.
  constexpr std::size_t required() const {
    std::size_t count = 0;
    for (const auto& fallback : defaults()) count += fallback.has_value() ? 0 : 1;
    return count;
  }
  // Whether no required parameter follows an optional one.
  constexpr bool optional_last() const {
    const auto all = defaults();
    for (std::size_t i = 1; i < kCount; ++i) {
      if (all[i - 1].has_value() && !all[i].has_value()) return false;
    }
    return true;
  }
};

template <class... T>
constexpr Params<T...> params(Param<T>... list) {
  static_assert(sizeof...(T) <= kMaxParams, "more parameters than BoundArgs holds: raise kMaxParams in args.hpp");
  return {{list...}};
}

// A method's declaration; made by `method`.
template <class Body, class... T>
struct Method {
  using Arguments = std::tuple<T...>;
  const char* name;
  Kind kind;
  Params<T...> params;
  const char* doc;  // the docstring text after the text signature; "" for none
  Body body;
};

template <class Body, class... T>
constexpr Method<Body, T...> method(const char* name, Kind kind, Params<T...> parameters, const char* doc, Body body) {
  return {name, kind, parameters, doc, body};
}

// --- What derives from a declaration ----------------------------------------------------

// The docstring that carries a text signature: `name`, "(", "$self, " for an
// instance method, the parameters (an optional one followed by "=" and its
// default, "*, " before the first of `names` from `positional` on, which are
// keyword-only), ")", "\n--\n\n" and `doc`.
std::string signed_doc(std::string_view name, bool instance, std::span<const char* const> names,
                       std::span<const std::optional<Default>> defaults, std::size_t positional,
                       std::string_view doc);

// The binder's signature of method `M` of the class named `Owner`: messages
// name the function "<Owner>.<name>()". Built on first use, kept for the life
// of the process.
template <const char* Owner, auto& M>
const Signature& signature_of() {
  static_assert(M.params.optional_last(), "a required parameter cannot follow an optional one");
  static_assert(M.params.keyword_only_last(), "a positional parameter cannot follow a keyword-only one");
  static constexpr auto names = M.params.names();
  static const std::string function = std::string(Owner) + "." + M.name + "()";
  static const Signature signature{function.c_str(), names, M.params.required(), M.params.positional()};
  return signature;
}

// The docstring of method `M`: "rekey($self, new_key)\n--\n\n" and its text.
template <auto& M>
const char* method_doc() {
  static constexpr auto names = M.params.names();
  static constexpr auto defaults = M.params.defaults();
  static const std::string doc =
      signed_doc(M.name, M.kind != Kind::kStatic, names, defaults, M.params.positional(), M.doc);
  return doc.c_str();
}

// The docstring of the class named `Owner` whose constructor `M` is:
// "Tarnu(path)\n--\n\n" and the constructor's text.
template <const char* Owner, auto& M>
const char* class_doc() {
  static_assert(M.kind == Kind::kStatic, "a constructor takes no instance");
  static constexpr auto names = M.params.names();
  static constexpr auto defaults = M.params.defaults();
  static const std::string doc = signed_doc(Owner, false, names, defaults, M.params.positional(), M.doc);
  return doc.c_str();
}

// The method table entry of `M`, which `function` runs.
template <auto& M>
PyMethodDef method_def(PyCFunctionWithKeywords function) {
  const int flags = METH_VARARGS | METH_KEYWORDS | (M.kind == Kind::kStatic ? METH_STATIC : 0);
  return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, method_doc<M>()};
}

namespace detail {

template <class T>
bool convert_param(const Param<T>& param, const BoundArgs& bound, std::size_t index, T& out) {
  const Ref fallback = param.fallback.has_value() ? param.fallback->object() : Ref();
  if (param.fallback.has_value() && !fallback) return false;
  return bound.convert(index, param.convert, out, fallback.get());
}

}  // namespace detail

// Converts the arguments of `M` left to right (an omitted one from its
// default), then runs the body with `leading` (what the kind gives it) and
// the converted arguments. Null with an exception set when a conversion or
// the body fails.
template <auto& M, class... Leading>
Ref call_body(const BoundArgs& bound, Leading&&... leading) {
  using Arguments = typename std::remove_cvref_t<decltype(M)>::Arguments;
  constexpr std::size_t count = std::tuple_size_v<Arguments>;
  Arguments values;
  const bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (detail::convert_param(std::get<I>(M.params.list), bound, I, std::get<I>(values)) && ...);
  }(std::make_index_sequence<count>{});
  if (!converted) return Ref();
  return std::apply(
      [&](auto&... value) -> Ref {
        static_assert(std::is_invocable_r_v<Ref, decltype(M.body), Leading..., decltype(std::move(value))...>,
                      "the body takes what its kind gives, then one argument per parameter of the type its "
                      "converter fills, and returns a Ref");
        return M.body(std::forward<Leading>(leading)..., std::move(value)...);
      },
      values);
}

}  // namespace tarnu::py
