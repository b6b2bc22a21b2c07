// Content encodings and MIME type of a static file, chosen from the suffixes of its name.
#pragma once

#include "server/conn_record.h"

// The type of a file whose name has no usable suffix or an unknown one. The "%s" is replaced by
// the server's charset when the response head is built.
extern const char default_mime_type[];

// Sets hc->content_encodings (expected empty on entry) and hc->mime_type from hc->file_path.
// Encoding suffixes are peeled off from the end and their encodings joined by ";"; the first
// suffix that is not an encoding decides the type.
void choose_mime_type(httpd_conn* hc);

// One row of the suffix tables: a suffix without its dot and the text it selects.
struct suffix_entry {
    const char* suffix;
    const char* value;
};

// Read-only views of the tables in search order, so their data can be checked. Each returns
// the number of rows and points *rows at the first.
int mime_table_rows(const suffix_entry** rows);
int encoding_table_rows(const suffix_entry** rows);
