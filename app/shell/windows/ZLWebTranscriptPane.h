#pragma once

#include "ZLTranscriptPane.h"

class ZLTranscriptProfile;
class ZLTranscriptView;

// The application's transcript pane: the window's one web view.
class ZLWebTranscriptPane : public ZLTranscriptPane
{
public:
    explicit ZLWebTranscriptPane(ZLTranscriptProfile& profile);
    ~ZLWebTranscriptPane() override;

    QWidget* widget() override;
    ZLTranscript& transcript(const std::string& key, ZLTranscriptDelegate* delegate) override;
    void removeTranscript(const std::string& key) override;
    void showTranscript(const std::string& key) override;
    bool copySelection() override;

private:
    // Deleted before the window's children: it leaves the layout then.
    std::unique_ptr<ZLTranscriptView> m_view;
};
