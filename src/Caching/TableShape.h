#pragma once

#include <string>

#include "Platform/Runtime/Status.h"

struct sqlite3;

// What in the tables of a cache database the rows and queries of the cache cannot use, whatever version the database
// says that it has: every version has had the same two tables. Belongs to the thread of the connection.
struct TableFlaw {
    std::string text;             // Empty when there is none; else a cause that follows "since".
    bool recordsCountable = true; // False when something else stands in place of the table of records.
};

LV_STATUSCODE FindTableFlaw(sqlite3* connection, TableFlaw& flaw);
