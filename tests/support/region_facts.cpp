// Writes the region's facts that Python tests need, from the region's map
// and the public header, as a Python module: the tests restate none of
// them. Usage: region_facts OUTPUT.py
#include <stdio.h>

#include "region_map.h"
#include "tavoshm.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    FILE* out = fopen(argv[1], "w");
    if (!out) return 1;
    fprintf(out,
            "\"\"\"The region's facts, generated from src/map/region_map.h and include/tavoshm.h.\"\"\"\n"
            "OBJECT_NAME = \"%s\"\n"
            "REGION_SIZE = %d\n"
            "FIELD_COUNT = %d\n"
            "ANSWER_SIZE = %d\n",
            tavoshm::object_name, tavoshm::region_size, static_cast<int>(tavoshm::field_count), TAVOSHM_ANSWER_SIZE);
    return fclose(out) == 0 ? 0 : 1;
}
