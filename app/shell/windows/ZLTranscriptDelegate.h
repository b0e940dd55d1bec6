#pragma once

#include <string>

// What a transcript's page may ask of the tab that shows it: the page's
// "metaFor" call. Nothing else of the tab is reachable from the page.
class ZLTranscriptDelegate
{
public:
    virtual ~ZLTranscriptDelegate() = default;

    // A link of one of this transcript's messages wants a preview; true
    // when a lookup was started (its answer comes as incomingMetaData).
    virtual bool transcriptRequestsMetaData(const std::string& url, const std::string& messageIdentifier) = 0;
    // The user clicked a link to one of this chat's attachments
    // ("thtp://<device>/chat/<chat>/attachments/<name>"): fetch it or show
    // where it was saved.
    virtual void transcriptOpensAttachment(const std::string& /*url*/) { }
};
