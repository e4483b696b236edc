// The macros of the record tables (schemas_*.cpp): each defines the description of one record.
// The XML form of every record of types.h is one table per record, field by field in the API's
// order: Attr an attribute, Elem an element, List repeated elements, Text the text, Rest what
// the record does not model. Writing is kOmitEmpty unless kAlways is given; a name with a
// prefix ("ovf:Item") is written only, unless kRead is given. The tables are split over
// several sources so that each compiles quickly.
#pragma once

#include "common/pkg/vcloud/types/v56/schemas.h"

namespace tolvo::vcloud::types::detail {

// The API's prefixes that the records' names use, bound wherever a record writes one and no
// declaration in scope binds it (a section sent on its own still declares "ovf").
inline const lib::xmlrec::Declarations& PrefixBindings() {
  static const lib::xmlrec::Declarations bindings = {
      {"xmlns:vcloud", kXmlnsVCloud}, {"xmlns:ovf", kXmlnsOVF},   {"xmlns:rasd", kXmlnsRASD},
      {"xmlns:vmw", kXmlnsVMW},       {"xmlns:vssd", kXmlnsVSSD}, {"xmlns:xsi", kXmlnsXSI}};
  return bindings;
}

// The API's own namespaces: a record's fields are in any of them (the rasd fields of an
// ovf:Item, the vcloud attributes of a rasd:Connection); a node of another namespace that
// carries a field's name beside one of these is kept, not read.
inline const std::vector<std::string>& ApiSpaces() {
  static const std::vector<std::string> spaces = {kXmlnsVCloud, kXmlnsOVF,  kXmlnsRASD,
                                                  kXmlnsVMW,    kXmlnsVSSD, kXmlnsXSI};
  return spaces;
}

}  // namespace tolvo::vcloud::types::detail

namespace tolvo::lib::xmlrec {
namespace vt = tolvo::vcloud::types;
}  // namespace tolvo::lib::xmlrec

// TOLVO_RECORD: any root element is read; `element` (or nullptr) is the name it is written
// under by default. TOLVO_STRICT: the root element must be `element`.
#define TOLVO_SCHEMA(T, element, strict, ...)                               \
  const RecordType& Schema<vt::T>::Type() {                                 \
    using R = vt::T;                                                        \
    static const RecordType type = [] {                                     \
      RecordType t = MakeRecordType(element, strict, {__VA_ARGS__});        \
      t.make = [] { return std::shared_ptr<void>(std::make_shared<R>()); }; \
      t.bindings = vt::detail::PrefixBindings();                            \
      t.spaces = vt::detail::ApiSpaces();                                   \
      return t;                                                             \
    }();                                                                    \
    return type;                                                            \
  }
#define TOLVO_RECORD(T, element, ...) TOLVO_SCHEMA(T, element, false, __VA_ARGS__)
#define TOLVO_STRICT(T, element, ...) TOLVO_SCHEMA(T, element, true, __VA_ARGS__)
