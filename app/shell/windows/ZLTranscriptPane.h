#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;
class ZLTranscript;
class ZLTranscriptDelegate;

// What a chat window draws its tabs' conversations on: one view with a
// transcript per tab, one shown at a time. The window's web view in the
// application; a recording one in tests.
class ZLTranscriptPane
{
public:
    virtual ~ZLTranscriptPane() = default;

    virtual QWidget* widget() = 0;
    // Made on first use; `delegate` answers the page's "metaFor" for it.
    virtual ZLTranscript& transcript(const std::string& key, ZLTranscriptDelegate* delegate) = 0;
    virtual void removeTranscript(const std::string& key) = 0;
    virtual void showTranscript(const std::string& key) = 0;
    // Copies the shown transcript's selection; false when it has none.
    virtual bool copySelection() = 0;
};

using ZLTranscriptPaneFactory = std::function<std::unique_ptr<ZLTranscriptPane>()>;
