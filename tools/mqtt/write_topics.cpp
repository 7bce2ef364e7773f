// The topics of writes (write_topics.h).
#include "write_topics.h"

#include <utility>

namespace bridge {

using writes::Writer;

std::optional<Addressed> addressed(std::string_view prefix, std::string_view topic) {
    if (!topic.starts_with(prefix) || topic.size() == prefix.size() || topic[prefix.size()] != '/') return std::nullopt;
    const std::string_view rest = topic.substr(prefix.size() + 1);
    for (const auto& [level, writer] : {std::pair{std::string_view("write/"), Writer::bank},
                                        std::pair{std::string_view("sys-write/"), Writer::system}})
        if (rest.starts_with(level)) return Addressed{writer, rest.substr(level.size())};
    return std::nullopt;
}

}  // namespace bridge
