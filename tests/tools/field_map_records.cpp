// Prints the CSV records that the field map's reader finds in each FILE, one
// JSON line a file: {"records": [[LINE, [FIELD, ...]], ...], "error": null or
// "LINE: fault"}. The tests hold them against Python's csv module.
//
// With --values, reads lines "scaled|item TAB KIND TAB SCALE TAB VALUE" from
// standard input and prints for each "text TAB RESULT" or "error TAB
// MESSAGE": the display text of a library value text of the first field of
// KIND under that scale, or the write item of a value as a user gives it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "escape.h"
#include "field_map.h"

namespace {

int print_records(int argc, char** argv) {
    for (int n = 1; n < argc; ++n) {
        std::ifstream file(argv[n], std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::vector<fieldmap::Record> records;
        std::string error;
        const std::string content = text.str();  // the records view it
        const bool good = fieldmap::read_csv(content, records, error);
        std::printf("{\"records\": [");
        for (std::size_t r = 0; r < records.size(); ++r) {
            std::printf("%s[%d, [", r ? ", " : "", records[r].line);
            for (std::size_t f = 0; f < records[r].fields.size(); ++f)
                std::printf("%s%s", f ? ", " : "", escape::json_string(records[r].fields[f]).c_str());
            std::printf("]]");
        }
        std::printf("], \"error\": %s}\n", good ? "null" : escape::json_string(error).c_str());
    }
    return 0;
}

// The entry of a one-row map naming the first field of `kind`.
bool entry_of(const std::string& kind, const std::string& scale, fieldmap::FieldMap& map, std::string& error) {
    for (const tavoshm::Field& field : tavoshm::fields)
        if (tavoshm::name_of(field.kind) == kind)
            return fieldmap::parse_map("offset,name,scale\n" + std::to_string(field.offset) + ",x," + scale + "\n",
                                       "values", map, error);
    error = "no field of kind " + kind;
    return false;
}

int print_values() {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream cells(line);
        std::string what, kind, scale, value, error;
        std::getline(cells, what, '\t'), std::getline(cells, kind, '\t'), std::getline(cells, scale, '\t');
        std::getline(cells, value);
        fieldmap::FieldMap map;
        if (!entry_of(kind, scale, map, error)) {
            std::printf("error\t%s\n", error.c_str());
            continue;
        }
        const fieldmap::Entry& entry = map.entries().front();
        if (what == "scaled") {
            std::printf("text\t%s\n", fieldmap::scaled_text(entry, value).c_str());
        } else if (const auto item = fieldmap::unscaled_item(entry, value, error)) {
            std::printf("text\t%s\n", item->c_str());
        } else {
            std::printf("error\t%s\n", error.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--values") return print_values();
    return print_records(argc, argv);
}
