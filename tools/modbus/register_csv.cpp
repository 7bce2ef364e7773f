// The register map as CSV (register_csv.h).
#include "register_csv.h"

#include <string>

namespace modbus {
namespace {

// A CSV field as RFC 4180 quotes it: in quotes, with quotes doubled, when
// it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text) {
    // Text with none of these four characters, an empty one included, goes out unquoted.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    // Each quote inside becomes two, so 5" pipe, left comes out as "5"" pipe, left".
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

void print_register_map(std::FILE* out, const RegisterAccess& registers, const DiscreteInputs& inputs,
                        const fieldmap::FieldMap* map) {
    std::fprintf(out, "register,count,type,offset,name,unit,scale,writable\n");
    for (const tavoshm::FieldRegisters& entry : tavoshm::field_registers) {
        const tavoshm::Field& field = tavoshm::field_of(entry);
        // Without a map, or for a field the map doesn't hold, this stays null: name, unit and
        // scale are then empty, but the row keeps its eight columns.
        const fieldmap::Entry* named = map ? map->by_offset(field.offset) : nullptr;
        // The strings made in the arguments live until the call ends, so their c_str() pointers
        // hold while fprintf reads them.
        std::fprintf(out, "%d,%d,%s,%d,%s,%s,%s,%s\n", entry.first, value_registers(field.kind, registers.encoding()),
                     csv_field(type_text(field.kind, registers.encoding())).c_str(), field.offset,
                     named ? csv_field(named->name).c_str() : "", named ? csv_field(named->unit).c_str() : "",
                     named && named->has_scale ? std::string(named->scale_text).c_str() : "",
                     registers.writable(field) ? "yes" : "");
    }
    for (int n = 0; n < inputs.count(); ++n) {
        const DiscreteInputs::Input& input = inputs.inputs()[n];
        const std::string offset = input.entry ? std::to_string(input.entry->field->offset) : "";
        // The three commas at the end keep unit, scale and writable as empty columns, so these
        // rows are as wide as the field rows.
        std::fprintf(out, "%d,1,discrete,%s,%s,,,\n", n, offset.c_str(), csv_field(input.name).c_str());
    }
}

}  // namespace modbus
