// The descriptions of the records of types.h for the XML engine (lib/xmlrec), one per record,
// defined in schemas.cpp. Users go through types::FromXml/ToXml; tests walk the descriptions.
#pragma once

#include "common/pkg/vcloud/types/v56/types.h"
#include "lib/xmlrec/xmlrec.h"

namespace tolvo::lib::xmlrec {

#define TOLVO_VCLOUD_SCHEMA(T)             \
  template <>                              \
  struct Schema<tolvo::vcloud::types::T> { \
    static const RecordType& Type();       \
  };
TOLVO_VCLOUD_RECORD_TYPES(TOLVO_VCLOUD_SCHEMA)
#undef TOLVO_VCLOUD_SCHEMA

}  // namespace tolvo::lib::xmlrec
