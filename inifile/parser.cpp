// The parser's membership answers, has_section and has_option.
//
// Both are one-line membership tests in configparser, yet calling them costs
// a Python frame each, which is most of what ValueExists and the readers
// spend outside `get`.  So while a parser is exactly the stock
// configparser.ConfigParser, that class is unchanged since it was verified
// (same version tag: any assignment to it or to a base changes the tag),
// and the instance's own dict does not shadow the method, the answer is
// computed here from the same attributes, in the same order, with the same
// operations as the method's body.  Any other parser (a subclass, a patched
// class, an instance-level override, a stand-in object) gets its method
// called.
//
// Verified means: the class resolves has_section and has_option to the
// functions (and code objects) recorded at load, and none of the attribute
// names the bodies read is a data descriptor on the class, so those
// attributes come from the instance dict when it has them.
#include "ostravel.hpp"

namespace ostravel {

using core::Function;
using core::Ref;

namespace {

const int kBodyAttrs[] = {kSections, kDefaults, kDefaultSection, kOptionxform};

bool Verify(PyObject** st, PyTypeObject* tp) {
    for (int i : {kHasSection, kHasOption}) {
        PyObject* fn = _PyType_Lookup(tp, st[i]);
        PyObject* want = st[i == kHasSection ? kHasSectionFn : kHasOptionFn];
        PyObject* code = st[i == kHasSection ? kHasSectionCode : kHasOptionCode];
        if (!fn || fn != want || PyFunction_GET_CODE(fn) != code) return false;
    }
    for (int i : kBodyAttrs) {
        PyObject* d = _PyType_Lookup(tp, st[i]);
        if (d && Py_TYPE(d)->tp_descr_set) return false;
    }
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    Ref tag = Ref::steal(PyLong_FromUnsignedLong(tp->tp_version_tag));
    if (!tag) throw core::PyErrSet{};
    Py_XSETREF(st[kParserTag], tag.release());
    return true;
}

// The instance dict of `config` when the shortcut applies to `config.<name>`
// (a method name), otherwise NULL.
PyObject* StockDict(Function* f, PyObject* config, PyObject* name) {
    PyObject** st = f->state;
    PyTypeObject* tp = Py_TYPE(config);
    if (reinterpret_cast<PyObject*>(tp) != st[kParserClass] || !st[kHasSectionFn] || !st[kHasOptionFn])
        return nullptr;
    bool current = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && st[kParserTag] &&
                   PyLong_AsUnsignedLong(st[kParserTag]) == tp->tp_version_tag;
    if (!current && !Verify(st, tp)) return nullptr;
    PyObject** dictptr = _PyObject_GetDictPtr(config);
    if (!dictptr || !*dictptr) return nullptr;
    if (PyDict_GetItemWithError(*dictptr, name)) return nullptr;
    if (PyErr_Occurred()) throw core::PyErrSet{};
    return *dictptr;
}

// self.<name> inside the method body: the instance dict's entry (nothing on
// the class can take precedence, see Verify), else the ordinary lookup.
Ref BodyAttr(PyObject* config, PyObject* dict, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw core::PyErrSet{};
    return core::GetAttr(config, name);
}

bool Contains(PyObject* container, PyObject* item) {
    return core::Require(PySequence_Contains(container, item)) != 0;
}

// self.optionxform(option)
Ref TransformOption(Function* f, PyObject* config, PyObject* dict, PyObject* option) {
    Ref xform = BodyAttr(config, dict, f->state[kOptionxform]);
    if (xform.get() == reinterpret_cast<PyObject*>(&PyUnicode_Type))
        return core::RequireRef(PyObject_Str(option));  // str(option)
    return core::Call(xform.get(), option);
}

}  // namespace

void RecordStockParser(PyObject** st, PyObject* parser_class) {
    if (!PyType_Check(parser_class)) return;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(parser_class);
    for (int i : {kHasSection, kHasOption}) {
        PyObject* fn = _PyType_Lookup(tp, st[i]);
        if (!fn || !PyFunction_Check(fn)) return;  // leaves the shortcut off
        st[i == kHasSection ? kHasSectionFn : kHasOptionFn] = Py_NewRef(fn);
        st[i == kHasSection ? kHasSectionCode : kHasOptionCode] = Py_NewRef(PyFunction_GET_CODE(fn));
    }
    st[kParserClass] = Py_NewRef(parser_class);
    Verify(st, tp);
}

Ref HasSection(Function* f, PyObject* config, PyObject* section) {
    PyObject** st = f->state;
    PyObject* dict = StockDict(f, config, st[kHasSection]);
    if (!dict) return core::CallMethod(config, st[kHasSection], section);
    // return section in self._sections
    Ref sections = BodyAttr(config, dict, st[kSections]);
    return core::Bool(Contains(sections.get(), section));
}

Ref HasOption(Function* f, PyObject* config, PyObject* section, PyObject* option) {
    PyObject** st = f->state;
    PyObject* dict = StockDict(f, config, st[kHasOption]);
    if (!dict) return core::CallMethod(config, st[kHasOption], section, option);
    // The instance dict stays alive through the body: `config` holds it, and
    // the caller holds `config`.  Nothing in the body can replace it.
    Ref keep = Ref::borrow(dict);
    // if not section or section == self.default_section:
    bool to_defaults = !core::Require(PyObject_IsTrue(section));
    if (!to_defaults) {
        Ref default_section = BodyAttr(config, dict, st[kDefaultSection]);
        Ref eq = core::RequireRef(PyObject_RichCompare(section, default_section.get(), Py_EQ));
        to_defaults = core::Require(PyObject_IsTrue(eq.get())) != 0;
    }
    if (to_defaults) {
        //     option = self.optionxform(option); return option in self._defaults
        Ref key = TransformOption(f, config, dict, option);
        Ref defaults = BodyAttr(config, dict, st[kDefaults]);
        return core::Bool(Contains(defaults.get(), key.get()));
    }
    // elif section not in self._sections: return False
    {
        Ref sections = BodyAttr(config, dict, st[kSections]);
        if (!Contains(sections.get(), section)) return core::Bool(false);
    }
    // else: option = self.optionxform(option)
    //       return option in self._sections[section] or option in self._defaults
    Ref key = TransformOption(f, config, dict, option);
    Ref sections = BodyAttr(config, dict, st[kSections]);
    Ref options = core::RequireRef(PyObject_GetItem(sections.get(), section));
    if (Contains(options.get(), key.get())) return core::Bool(true);
    Ref defaults = BodyAttr(config, dict, st[kDefaults]);
    return core::Bool(Contains(defaults.get(), key.get()));
}

}  // namespace ostravel
