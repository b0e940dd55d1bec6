#pragma once

#include <string>
#include <utility>
#include <vector>

// Who is typing in a chat, in the order they started, and the line shown
// under the transcript ("A, B and C are typing.").
class ZLTypingLine
{
public:
    // `key` names the person (a profile, else a device): a person typing on
    // two devices is shown once.
    void started(const std::string& key, const std::string& name);
    void stopped(const std::string& key);
    void clear() { m_typing.clear(); }
    std::string text() const;

    // "" for nobody; names joined with ", " and a last " and ".
    static std::string describe(const std::vector<std::string>& names);

private:
    std::vector<std::pair<std::string, std::string>> m_typing;
};
