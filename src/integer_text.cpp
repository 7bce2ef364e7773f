// The digit triples of integer_text.h, built at compile time.
#include "integer_text.h"

namespace tavoshm::digits {

constexpr std::array<Triple, 1000> triples = [] {
    std::array<Triple, 1000> table{};
    for (int n = 0; n < 1000; ++n) {
        table[n] = {{static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10),
                     static_cast<char>('0' + n % 10), static_cast<char>((n < 100) + (n < 10))}};
    }
    return table;
}();

}  // namespace tavoshm::digits
