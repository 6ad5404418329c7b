// Value classes: small Python classes over one C++ record each, declared as a
// table of attributes.
//
//   constexpr ClassDef kEpisode{
//       "builtins.PyEpisode", repr_episode,
//       attributes(field<&Episode::id>("id"),
//                  field<&Episode::role>("role"))};
//
//   ValueClass<kEpisode>::make(record)  // a new PyEpisode holding the record
//
// An instance holds its record by value, next to a use state: reading an
// attribute or the representation takes a shared use, writing an attribute an
// exclusive one. A class without a constructor (an output class) cannot be
// built from Python and its attributes are read-only. A class with one (an
// input class) has `writable` attributes, and its constructor's parameters are
// those attributes in table order: the constructor starts from the record's
// default value and assigns each given argument through the attribute's
// setter, so the constructor and assignments check types and ranges the same
// way and name the parameter in their errors.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/src/args.hpp"
#include "binding/src/classes.hpp"
#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// --- Instances ------------------------------------------------------------------

// The Python object of a value class over `Record`. The members after the
// header are constructed in place when the object is filled and destroyed by
// the class's dealloc; an instance is never visible to Python unfilled.
template <class Record>
struct ValueObject {
  PyObject_HEAD
  UseState uses;
  Record record;
};

template <class Record>
ValueObject<Record>* value_object(PyObject* self) {
  return reinterpret_cast<ValueObject<Record>*>(self);
}

// Fills a freshly allocated instance. Cannot fail: moving a record does not
// throw, so no instance is ever left half-built.
template <class Record>
void emplace_record(PyObject* self, Record&& record) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<Record>);
  static_assert(alignof(ValueObject<Record>) <= alignof(std::max_align_t));
  ValueObject<Record>* object = value_object<Record>(self);
  new (&object->uses) UseState();
  new (&object->record) Record(std::move(record));
}

// --- Python values into fields -----------------------------------------------------
// The converter for each type an input class's field can have.

inline bool from_python(PyObject* value, std::string& out) { return convert_str(value, out); }
inline bool from_python(PyObject* value, std::int64_t& out) { return convert_i64(value, out); }
inline bool from_python(PyObject* value, std::uint32_t& out) { return convert_u32(value, out); }
inline bool from_python(PyObject* value, std::uint64_t& out) { return convert_u64(value, out); }
inline bool from_python(PyObject* value, double& out) { return convert_f64(value, out); }
inline bool from_python(PyObject* value, float& out) { return convert_f32(value, out); }
inline bool from_python(PyObject* value, bool& out) { return convert_bool(value, out); }
inline bool from_python(PyObject* value, std::vector<std::string>& out) { return convert_str_list(value, out); }

// None as absent; anything else converted as the inner type.
template <class T>
bool from_python(PyObject* value, std::optional<T>& out) {
  return convert_none_or(value, out, [](PyObject* v, T& inner) { return from_python(v, inner); });
}

// --- Attributes -------------------------------------------------------------------

template <auto& Def>
class ValueClass;

namespace detail {

template <class Member>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
using ClassOf = typename MemberOf<decltype(Member)>::Class;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The field at the end of a path of members: follow<&A::b, &B::c>(a) is a.b.c.
template <auto First, auto... Rest>
const auto& follow(const ClassOf<First>& object) {
  if constexpr (sizeof...(Rest) == 0) {
    return object.*First;
  } else {
    return follow<Rest...>(object.*First);
  }
}

// Runs `read` on the record of `self` under a shared use.
template <class Record, class Read>
PyObject* read_record(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    ValueObject<Record>* object = value_object<Record>(self);
    UseGuard use(object->uses, UseState::Mode::kShared);
    if (!use) return nullptr;
    return read(std::as_const(object->record));
  });
}

// The descriptor has checked the type of `self` before calling any of these.

template <auto First, auto... Rest>
PyObject* get_field(PyObject* self, void*) {
  return read_record<ClassOf<First>>(self, [](const auto& record) {
    return to_python(follow<First, Rest...>(record)).release();
  });
}

// `closure` is the attribute's name, for the messages. `Convert` is the
// attribute's converter, or nullptr for the from_python of the field's type.
template <auto Member, auto Convert>
int set_field(PyObject* self, PyObject* value, void* closure) {
  using Record = ClassOf<Member>;
  using Type = typename MemberOf<decltype(Member)>::Type;
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    ValueObject<Record>* object = value_object<Record>(self);
    UseGuard use(object->uses, UseState::Mode::kExclusive);
    if (!use) return -1;
    Type converted{};
    const auto convert = [](PyObject* v, Type& out) {
      if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
        return from_python(v, out);
      } else {
        static_assert(std::is_same_v<decltype(Convert), bool (*)(PyObject*, Type&)>,
                      "an attribute's converter fills the field's own type");
        return Convert(v, out);
      }
    };
    if (!convert_argument(static_cast<const char*>(closure), value, convert, converted)) return -1;
    object->record.*Member = std::move(converted);
    return 0;
  });
}

// A record held by another value class: a new object of that class on every
// read, or None for an absent optional record.
template <auto Member, auto& Def>
PyObject* get_nested(PyObject* self, void*) {
  return read_record<ClassOf<Member>>(self, [](const auto& record) -> PyObject* {
    const auto& value = record.*Member;
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(value)>>) {
      if (!value.has_value()) return none().release();
      return ValueClass<Def>::make(*value).release();
    } else {
      return ValueClass<Def>::make(value).release();
    }
  });
}

}  // namespace detail

// A read-only attribute showing the field at the end of a path of members
// (`field<&ScoredMemory::node, &NodeRef::id>("node_id")`), converted with
// to_python: integers, floats, texts, enumerations as their text, optionals
// as None or the value, vectors as new lists.
template <auto First, auto... Rest>
constexpr PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &detail::get_field<First, Rest...>, nullptr, doc, nullptr};
}

// A readable and assignable attribute of an input class. Assignment converts
// the value as the field's type requires (see from_python), or with
// `Convert` (a converter of the field's type) when one is given, for a field
// whose values are checked beyond their type; a TypeError names the
// attribute ("argument 'text': ..."); deletion is refused.
template <auto Member, auto Convert = nullptr>
constexpr PyGetSetDef writable(const char* name) {
  return {name, &detail::get_field<Member>, &detail::set_field<Member, Convert>, nullptr, const_cast<char*>(name)};
}

// A read-only attribute holding a record of another value class.
template <auto Member, auto& Def>
constexpr PyGetSetDef nested(const char* name) {
  return {name, &detail::get_nested<Member, Def>, nullptr, nullptr, nullptr};
}

// The attribute table of a class, in the order Python lists them.
template <std::same_as<PyGetSetDef>... Attributes>
constexpr std::array<PyGetSetDef, sizeof...(Attributes)> attributes(Attributes... entries) {
  return {entries...};
}

// --- Classes ----------------------------------------------------------------------

// Every parameter of a constructor may be given by position.
inline constexpr std::size_t kEveryParameter = static_cast<std::size_t>(-1);

// The constructor of an input class: the class's internal docstring, which is
// its text signature ("PyQuery(text, max_results=5, *, session_id=None,
// ...)\n--\n\n"), how many leading parameters are required, and how many
// leading parameters may be given by position (the others are keyword-only,
// after the "*"). Defaults are the record's own; the text shows them. The
// text is checked against the attribute table when the class is compiled (see
// constructor_matches).
struct Constructor {
  const char* signature = nullptr;
  std::size_t required = 0;
  std::size_t positional = kEveryParameter;
};

namespace detail {

// Whether `signature` is the class name (`full_name` without its module), "(",
// the attributes' names in table order separated by ", ", each optional one
// (from index `required` on) followed by "=<default>", the first keyword-only
// one (index `positional`, when below N) preceded by "*, ", then
// ")\n--\n\n".
template <std::size_t N>
constexpr bool constructor_matches(const char* signature, std::string_view full_name,
                                   const std::array<PyGetSetDef, N>& attributes, std::size_t required,
                                   std::size_t positional) {
  if (signature == nullptr) return false;
  std::string_view text = signature;
  const std::string_view class_name = full_name.substr(full_name.rfind('.') + 1);
  const auto take = [&text](std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
  };
  if (!take(class_name) || !take("(")) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 && !take(", ")) return false;
    if (i == positional && !take("*, ")) return false;
    if (!take(attributes[i].name)) return false;
    if (take("=") != (i >= required)) return false;
    if (i >= required) text.remove_prefix(std::min(text.find_first_of(",)"), text.size()));
  }
  return text == ")\n--\n\n";
}

}  // namespace detail

// The definition of a value class: its full name ("builtins.PyQuery"), its
// representation, its attributes and, for an input class, its constructor.
template <class R, std::size_t N>
struct ClassDef {
  using Record = R;
  const char* name;
  std::string (*repr)(const R&);
  std::array<PyGetSetDef, N> attributes;
  Constructor constructor{};
};

template <auto& Def>
class ValueClass {
 public:
  using Record = typename std::remove_cvref_t<decltype(Def)>::Record;
  static constexpr std::size_t kAttributes = Def.attributes.size();
  static constexpr bool kHasConstructor = Def.constructor.signature != nullptr;
  // How many leading parameters may be given by position.
  static constexpr std::size_t kPositional = std::min(Def.constructor.positional, kAttributes);

  // The constructor binds one argument per attribute and assigns each given
  // one through the attribute's setter: so every attribute of an input class
  // is `writable` (a `field` or `nested` one has no setter), and there are at
  // most kMaxParams of them.
  static constexpr bool every_attribute_writable() {
    for (const PyGetSetDef& attribute : Def.attributes) {
      if (attribute.set == nullptr) return false;
    }
    return true;
  }
  static_assert(!kHasConstructor || every_attribute_writable(),
                "an input class's attributes are its constructor's parameters: declare each with writable<>");
  static_assert(!kHasConstructor || kAttributes <= kMaxParams, "more constructor parameters than BoundArgs holds");
  static_assert(!kHasConstructor || Def.constructor.required <= kPositional,
                "a keyword-only parameter has a default: the required parameters are all positional");
  static_assert(!kHasConstructor || detail::constructor_matches(Def.constructor.signature, Def.name, Def.attributes,
                                                                Def.constructor.required, kPositional),
                "the constructor's text signature must list the attributes in order, defaults after the required "
                "ones, and a \"*\" before the keyword-only ones");

  // The class name without the module: "PyQuery".
  static const char* name() { return std::strrchr(Def.name, '.') + 1; }

  // The type object, created on first use (borrowed; null with an exception
  // set if it could not be created).
  static PyTypeObject* type() {
    static std::array<PyGetSetDef, kAttributes + 1> getset = [] {
      std::array<PyGetSetDef, kAttributes + 1> table{};
      for (std::size_t i = 0; i < kAttributes; ++i) table[i] = Def.attributes[i];
      return table;  // ends with the zeroed sentinel
    }();
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(new_function())},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_getset, getset.data()},
        // Without a constructor this entry is the end of the list: no docstring.
        {kHasConstructor ? Py_tp_doc : 0, const_cast<char*>(Def.constructor.signature)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Def.name, static_cast<int>(sizeof(ValueObject<Record>)), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return class_type(type_spec);
  }

  // A new instance holding `record`, or null with an exception set.
  static Ref make(Record record) {
    PyTypeObject* cls = type();
    if (cls == nullptr) return Ref();
    Ref object = alloc_instance(cls);
    if (object) emplace_record(object.get(), std::move(record));
    return object;
  }

  // Copies the record of `value` into `out` when `value` is an instance of
  // this class; otherwise raises the TypeError "'<type>' object cannot be
  // converted to '<name>'". A converter: see convert.hpp.
  static bool copy(PyObject* value, Record& out) {
    PyTypeObject* cls = type();
    if (cls == nullptr) return false;
    if (!PyObject_TypeCheck(value, cls)) return raise_conversion_error(value, name());
    ValueObject<Record>* object = value_object<Record>(value);
    UseGuard use(object->uses, UseState::Mode::kShared);
    if (!use) return false;
    out = object->record;
    return true;
  }

 private:
  static PyObject* repr(PyObject* self) {
    return detail::read_record<Record>(self, [](const Record& record) { return to_python(Def.repr(record)).release(); });
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* cls = Py_TYPE(self);
    ValueObject<Record>* object = value_object<Record>(self);
    object->record.~Record();
    object->uses.~UseState();
    free_instance(self, cls);
  }

  static newfunc new_function() {
    if constexpr (kHasConstructor) {
      return &construct;
    } else {
      return &refuse_construction;
    }
  }

  static PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
      raise(PyExc_TypeError, std::string("No constructor defined for ") + name());
      return nullptr;
    });
  }

  static const Signature& signature() {
    static const std::array<const char*, kAttributes> params = [] {
      std::array<const char*, kAttributes> names{};
      for (std::size_t i = 0; i < kAttributes; ++i) names[i] = Def.attributes[i].name;
      return names;
    }();
    static const std::string function = std::string(name()) + ".__new__()";
    static const Signature bound{function.c_str(), params, Def.constructor.required, kPositional};
    return bound;
  }

  // Binds the arguments, then assigns them to a default record left to right;
  // the first failure drops the new object.
  static PyObject* construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
      BoundArgs bound;
      if (!bound.bind(signature(), args, kwargs)) return nullptr;
      Ref object = alloc_instance(cls);
      if (!object) return nullptr;
      emplace_record(object.get(), Record{});
      for (std::size_t i = 0; i < kAttributes; ++i) {
        PyObject* value = bound.get(i);
        const PyGetSetDef& attribute = Def.attributes[i];
        if (value != nullptr && attribute.set(object.get(), value, attribute.closure) < 0) return nullptr;
      }
      return object.release();
    });
  }
};

// Adds the class to `module` under its name (see add_class).
template <auto& Def>
bool add_value_class(PyObject* module) {
  return add_class(module, ValueClass<Def>::name(), ValueClass<Def>::type());
}

}  // namespace tarnu::py
