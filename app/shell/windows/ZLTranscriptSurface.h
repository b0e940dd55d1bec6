#pragma once

#include <string>

class QWidget;
class ZLTranscript;

// Where a window that shows one of several transcripts at a time draws
// them: the application's web view, or a recorder in tests.
class ZLTranscriptSurface
{
public:
    virtual ~ZLTranscriptSurface() = default;

    // The transcript under `key` (made on first use, owned by the surface).
    virtual ZLTranscript& transcript(const std::string& key) = 0;
    virtual void showTranscript(const std::string& key) = 0;
    // Marks `text` in the shown transcript ("" clears the marks).
    virtual void highlight(const std::string& text) = 0;
    // What the window lays out (owned by the surface's owner).
    virtual QWidget* widget() = 0;
};
