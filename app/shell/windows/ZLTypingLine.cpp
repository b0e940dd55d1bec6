#include "ZLTypingLine.h"

#include <algorithm>

void ZLTypingLine::started(const std::string& key, const std::string& name)
{
    auto found = std::find_if(m_typing.begin(), m_typing.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == m_typing.end()) {
        m_typing.emplace_back(key, name);
    } else {
        // A new name (the friend renamed) keeps the place in the order.
        found->second = name;
    }
}

void ZLTypingLine::stopped(const std::string& key)
{
    std::erase_if(m_typing, [&](const auto& entry) { return entry.first == key; });
}

std::string ZLTypingLine::text() const
{
    std::vector<std::string> names;
    for (const auto& entry : m_typing) {
        names.push_back(entry.second);
    }
    return describe(names);
}

std::string ZLTypingLine::describe(const std::vector<std::string>& names)
{
    if (names.empty()) {
        return {};
    }
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            line += i + 1 == names.size() ? " and " : ", ";
        }
        line += names[i];
    }
    return line + (names.size() == 1 ? " is typing." : " are typing.");
}
