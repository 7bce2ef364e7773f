// Prints the CSV records that the field map's reader finds in each FILE, one
// JSON line a file: {"records": [[LINE, [FIELD, ...]], ...], "error": null or
// "LINE: fault"}. The tests hold them against Python's csv module.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "escape.h"
#include "field_map.h"

int main(int argc, char** argv) {
    for (int n = 1; n < argc; ++n) {
        std::ifstream file(argv[n], std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::vector<fieldmap::Record> records;
        std::string error;
        const bool good = fieldmap::read_csv(text.str(), records, error);
        std::printf("{\"records\": [");
        for (std::size_t r = 0; r < records.size(); ++r) {
            std::printf("%s[%d, [", r ? ", " : "", records[r].line);
            for (std::size_t f = 0; f < records[r].fields.size(); ++f)
                std::printf("%s%s", f ? ", " : "", escape::json_string(records[r].fields[f]).c_str());
            std::printf("]]");
        }
        std::printf("], \"error\": %s}\n", good ? "null" : escape::json_string(error).c_str());
    }
}
