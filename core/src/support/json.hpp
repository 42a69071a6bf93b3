// The one JSON engine of both programs: a value tree, a whole-text reader with line and column positions,
// a table-driven record layer that reads records from text or from a parsed value, and compact and pretty
// writers. Every record, file, request body and protocol line goes through it, so its error texts and its
// output bytes are the ones users, files and peers see.
//
// This header gathers its parts; each may also be included alone:
//   support/json_value.hpp        the value tree
//   support/json_writer.hpp       JSON text from values and tokens
//   support/json_text_reader.hpp  the cursor over a document, read errors and their texts
//   support/json_codecs.hpp       reading and writing each field type; read, from_value, write_*, parse
//   support/json_records.hpp      table-driven records
//
// Threading: everything here is stateless between calls; any thread may read or write any record.
// Nothing here blocks or allocates without bound beyond the size of its input (callers cap input sizes).
#pragma once

#include "support/json_codecs.hpp"
#include "support/json_records.hpp"
#include "support/json_text_reader.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"
