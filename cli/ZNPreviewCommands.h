#pragma once

#include "chat/ZLLinkProviderTable.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class THScheduler;
class ZLController;
class ZLCurlHTTPFetcher;
class ZLHTTPMetaResolver;
class ZNEventWriter;

// zolan-node's `preview` command on a device: the metadata of a link as
// the chat view would get it, through the same resolver, provider table and
// network rules. Every well-formed command is answered once: ok:true with
// the metadata, or ok:false with the reason there is none.
class ZNPreviewCommands
{
public:
    struct Options
    {
        // --providers FILE; empty: the installed table.
        std::string providersPath;
        // --allow-private-previews (a test aid): 127.0.0.2 counts as public
        // and the time limit is shorter.
        bool allowTestAddress = false;
    };

    // Null (with `error`) when the provider table given cannot be read.
    static std::unique_ptr<ZNPreviewCommands> make(ZLController& controller, THScheduler& loop,
        std::shared_ptr<ZNEventWriter> writer, const Options& options, std::string& error);
    ~ZNPreviewCommands();

    ZNPreviewCommands(const ZNPreviewCommands&) = delete;
    ZNPreviewCommands& operator=(const ZNPreviewCommands&) = delete;

    // {"cmd":"preview","id","url"}
    void preview(const nlohmann::json& command, const nlohmann::json& id);

    // The installed provider table: the installed share folder, else the
    // source tree's resources.
    static std::string installedProvidersPath();

private:
    class Answer;

    ZNPreviewCommands(ZLController& controller, THScheduler& loop, std::shared_ptr<ZNEventWriter> writer,
        const Options& options, ZLLinkProviderTable providers);
    void answered(ZLHTTPMetaResolver& resolver, bool ok, const std::string& text);

    ZLController& m_controller;
    std::shared_ptr<ZNEventWriter> m_writer;
    ZLLinkProviderTable m_providers;
    std::unique_ptr<ZLCurlHTTPFetcher> m_fetcher;
    std::unique_ptr<Answer> m_answer;
    struct Pending
    {
        std::unique_ptr<ZLHTTPMetaResolver> resolver;
        nlohmann::json id;
    };
    std::map<ZLHTTPMetaResolver*, Pending> m_pending;
};
