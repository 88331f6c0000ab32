#include "Caching/TableShape.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>

#include "Caching/SQLiteStatement.h"

namespace {

struct Column {
    std::string type; // In capitals.
    bool needsValue;  // NOT NULL without a default.
    bool key;
};

// By their names in capitals. Nothing when the name is not that of an ordinary table.
using Columns = std::optional<std::map<std::string, Column>>;

LV_STATUSCODE describe(sqlite3* connection, std::string_view table, Columns& columns) {
    columns.reset();
    SQLiteStatement kind(connection,
                         "SELECT type = 'table' AND NOT wr FROM pragma_table_list "
                         "WHERE schema = 'main' AND name = ? COLLATE NOCASE");
    if (!kind.Bind(table).NextRow() || kind.Integer(0) == 0) {
        return kind.Status();
    }
    SQLiteStatement query(connection,
                          "SELECT upper(name), upper(type), \"notnull\" AND dflt_value IS NULL, pk FROM "
                          "pragma_table_info(?)");
    std::map<std::string, Column> found;
    query.Bind(table);
    while (query.NextRow()) {
        found[std::string(AsText(query.Blob(0)))] =
            Column{std::string(AsText(query.Blob(1))), query.Integer(2) != 0, query.Integer(3) != 0};
    }
    if (query.Status() == LV_SUCCESS) {
        columns = std::move(found);
    }
    return query.Status();
}

bool exists(sqlite3* connection, std::string_view name, LV_STATUSCODE& status) {
    SQLiteStatement query(connection, "SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
    const bool found = query.Bind(name).NextRow();
    status = query.Status();
    return found;
}

// SQLite gives a column of such a type the affinity of text, which would store a number as text.
bool holdsText(const std::string& type) {
    return type.find("INT") == std::string::npos &&
           (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
            type.find("TEXT") != std::string::npos);
}

// New rows name only the columns that the cache knows.
std::string flawOfColumns(std::string_view table, const std::map<std::string, Column>& columns,
                          std::initializer_list<const char*> needed) {
    std::string flaw;
    for (const char* name : needed) {
        if (!columns.contains(name)) {
            return flaw.append("its table ").append(table).append(" has no column ").append(name);
        }
    }
    for (const auto& [name, column] : columns) {
        if (column.needsValue && std::find(needed.begin(), needed.end(), name) == needed.end()) {
            return flaw.append("the column ")
                .append(name)
                .append(" of its table ")
                .append(table)
                .append(" has no value for new rows");
        }
    }
    return flaw;
}

// A row is found and ordered by its ID, which must therefore be the row's own number. A timestamp is compared as a
// number. The contents, bound as bytes, keep any declared type.
std::string flawOfRecords(const std::map<std::string, Column>& columns) {
    if (std::string flaw = flawOfColumns("PROCESS_DATA", columns, {"ID", "INFO", "TIMESTAMP"}); !flaw.empty()) {
        return flaw;
    }
    const Column& id = columns.at("ID");
    const auto keys = std::count_if(columns.begin(), columns.end(), [](const auto& entry) { return entry.second.key; });
    if (id.type != "INTEGER" || !id.key || keys > 1) {
        return "the column ID of its table PROCESS_DATA is not its INTEGER PRIMARY KEY";
    }
    if (const Column& timestamp = columns.at("TIMESTAMP"); holdsText(timestamp.type)) {
        return "the column TIMESTAMP of its table PROCESS_DATA is of the type " + timestamp.type;
    }
    return "";
}

} // namespace

LV_STATUSCODE FindTableFlaw(sqlite3* connection, TableFlaw& flaw) {
    flaw = {};
    Columns records;
    if (const LV_STATUSCODE status = describe(connection, "PROCESS_DATA", records); status != LV_SUCCESS) {
        return status;
    }
    if (!records) {
        flaw = {"its PROCESS_DATA is not a table", false};
        return LV_SUCCESS;
    }
    flaw.text = flawOfRecords(*records);
    if (!flaw.text.empty()) {
        return LV_SUCCESS;
    }
    // The oldest version has no table for the version.
    Columns metadata;
    LV_STATUSCODE status = describe(connection, "METADATA", metadata);
    if (status == LV_SUCCESS && metadata) {
        flaw.text = flawOfColumns("METADATA", *metadata, {"PARAMETER", "VALUE"});
    } else if (status == LV_SUCCESS && exists(connection, "METADATA", status)) {
        flaw.text = "its METADATA is not a table";
    }
    return status;
}
