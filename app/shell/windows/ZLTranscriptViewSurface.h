#pragma once

#include "ZLTranscriptDelegate.h"
#include "ZLTranscriptSurface.h"

class QWidget;
class ZLTranscriptProfile;
class ZLTranscriptView;

// The surface on the application's web view (one page for every key).
// Logged messages get no link previews: their page's "metaFor" is refused.
class ZLTranscriptViewSurface : public ZLTranscriptSurface, private ZLTranscriptDelegate
{
public:
    ZLTranscriptViewSurface(ZLTranscriptProfile& profile, QWidget* parent);

    ZLTranscript& transcript(const std::string& key) override;
    void showTranscript(const std::string& key) override;
    void highlight(const std::string& text) override;
    QWidget* widget() override;

private:
    bool transcriptRequestsMetaData(const std::string& url, const std::string& messageIdentifier) override;

    // Owned by the Qt parent.
    ZLTranscriptView* m_view;
};
