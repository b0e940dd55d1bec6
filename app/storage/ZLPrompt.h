#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A modal question to the user (the broken-database and first-start alerts).
// The storage layer has no UI: the shell supplies a window-backed prompt,
// tests a scripted one.
struct ZLPromptRequest
{
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;
    // Index into `buttons` of the answer given by Return, and by a prompt
    // that cannot ask anyone.
    std::size_t defaultButton = 0;
};

class ZLPrompt
{
public:
    virtual ~ZLPrompt() = default;
    // The index of the chosen button.
    virtual std::size_t ask(const ZLPromptRequest& request) = 0;
};
