#pragma once
// The whole JSON module every plug-in and the AI library share: the value
// type in full, the reader, the writer and their helpers. A header that only
// names values in declarations includes fwd.hpp and the parts it needs.
#include "qel/json/node.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/to_value.hpp"
#include "qel/json/type_name.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"
#include "qel/text/utf8.hpp"
