/*
 * Answers preview commands by running one resolver per command and writing its outcome as the
 * result. A resolver waits in m_pending, keyed by its own address, together with the command id,
 * until its callback reaches answered(), which finds the id, removes the entry and replies. All
 * resolvers share one fetcher, one provider table and one delegate, so these must outlive the
 * pending entries.
 */
#include "ZNPreviewCommands.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "ZLCurlHTTPFetcher.h"
#include "ZNCommandField.h"
#include "ZNEventWriter.h"
#include "chat/ZLHTTPMetaResolver.h"
#include "chat/ZLHTTPMetaResolverDelegate.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLTHTPServer.h"
#include "shell/ZLController.h"
#include "storage/ZLDatabaseController.h"

#include <filesystem>

namespace {

constexpr const char* kSettingKey = "resolveURLMetadata";
constexpr const char* kDefaultSetting = "known";

} // namespace

// Folds the two resolver callbacks into answered(): with ok true the text is the metadata as JSON,
// otherwise the reason for the failure. One instance serves all lookups, as each callback names
// its resolver.
class ZNPreviewCommands::Answer : public ZLHTTPMetaResolverDelegate
{
public:
    explicit Answer(ZNPreviewCommands& owner)
        : m_owner(owner)
    {
    }
    void metaDataResolved(ZLHTTPMetaResolver& resolver, const std::string& json) override
    {
        m_owner.answered(resolver, true, json);
    }
    void metaDataFailed(ZLHTTPMetaResolver& resolver, const std::string& reason) override
    {
        m_owner.answered(resolver, false, reason);
    }

private:
    ZNPreviewCommands& m_owner;
};

std::string ZNPreviewCommands::installedProvidersPath()
{
    namespace fs = std::filesystem;
    const fs::path relative = fs::path("previews") / "providers.json";
    for (const fs::path& folder : { fs::path(ZOLAN_INSTALLED_RESOURCES), fs::path(ZOLAN_SOURCE_RESOURCES) }) {
        // The error_code overload does not throw, so a folder that cannot be examined simply
        // counts as having no table.
        std::error_code ignored;
        if (fs::is_regular_file(folder / relative, ignored)) {
            return (folder / relative).string();
        }
    }
    // With no table in either folder the installed path is returned all the same; reading it then
    // fails and make() falls back to an empty table.
    return (fs::path(ZOLAN_INSTALLED_RESOURCES) / relative).string();
}

std::unique_ptr<ZNPreviewCommands> ZNPreviewCommands::make(ZLController& controller, THScheduler& loop,
    std::shared_ptr<ZNEventWriter> writer, const Options& options, std::string& error)
{
    std::string path = options.providersPath.empty() ? installedProvidersPath() : options.providersPath;
    // The controller must already have its THTP server here; preview() checks for it again on each
    // command.
    ZLEventSource events(controller.thtpServer()->app().notificationCenter(), "ZLHTTPMetaResolver", nullptr);
    auto table = ZLLinkProviderTable::fromFile(path, &events);
    if (!table) {
        // A table the user named must load, while a missing installed one is tolerated.
        if (!options.providersPath.empty()) {
            error = "cannot read the provider table " + path;
            return nullptr;
        }
        // Without the installed table only "YES" previews anything.
        table = ZLLinkProviderTable::fromJSON("{\"providers\":[]}");
    }
    return std::unique_ptr<ZNPreviewCommands>(
        new ZNPreviewCommands(controller, loop, std::move(writer), options, std::move(*table)));
}

ZNPreviewCommands::ZNPreviewCommands(ZLController& controller, THScheduler& loop, std::shared_ptr<ZNEventWriter> writer,
    const Options& options, ZLLinkProviderTable providers)
    : m_controller(controller)
    , m_writer(std::move(writer))
    , m_providers(std::move(providers))
    , m_fetcher(std::make_unique<ZLCurlHTTPFetcher>(
          loop, ZLCurlHTTPFetcher::Options { .allowTestAddress = options.allowTestAddress }))
    , m_answer(std::make_unique<Answer>(*this))
{
}

ZNPreviewCommands::~ZNPreviewCommands()
{
    // The resolvers cancel their fetches before the fetcher stops.
    m_pending.clear();
    m_fetcher.reset();
}

void ZNPreviewCommands::preview(const nlohmann::json& command, const nlohmann::json& id)
{
    auto url = ZNCommandField::optionalString(command, "url");
    if (!url) {
        m_writer->result(id, false, "preview needs \"url\": an http or https link");
        return;
    }
    ZLTHTPServer* server = m_controller.thtpServer();
    ZLDatabaseController* database = m_controller.databaseController();
    if (!server || !database) {
        m_writer->result(id, false, "preview: the device is not running");
        return;
    }
    // Read anew for each command, so a changed setting applies from the next preview on.
    auto setting = database->getConfigValueForKey(kSettingKey).value_or(kDefaultSetting);
    const auto& own = server->app().node().localIdentity();
    ZLHTTPMetaResolver::Services services { *m_fetcher, m_providers, server->app().notificationCenter(),
        &m_controller.previewImages(), own ? own->hashname() : std::string() };
    auto resolver = std::make_unique<ZLHTTPMetaResolver>(std::move(services));
    resolver->setDelegate(m_answer.get());
    auto* key = resolver.get();
    // Entered before the request starts, because answered() ignores a resolver it cannot find
    // here. The raw key stays valid since moving the unique_ptr does not move the resolver.
    m_pending[key] = Pending { std::move(resolver), id };
    // dump() gives JSON text, so the number 7 becomes 7 but the string "a" keeps its quotes.
    std::string identifier = id.is_null() ? std::string() : id.dump();
    // False means no lookup was started, so the command is answered here; otherwise the reply
    // comes through answered().
    if (!key->requestMetaDataForURL(*url, identifier, setting)) {
        m_pending.erase(key);
        m_writer->result(id, false,
            "preview: no lookup for this link (only http and https; setting \"resolveURLMetadata\" is \"" + setting
                + "\" and no provider row matches)");
    }
}

void ZNPreviewCommands::answered(ZLHTTPMetaResolver& resolver, bool ok, const std::string& text)
{
    auto found = m_pending.find(&resolver);
    if (found == m_pending.end()) {
        return;
    }
    // Copied out first, as erasing the entry destroys its id.
    nlohmann::json id = found->second.id;
    // Destroyed after it has returned from this call.
    auto keep = std::move(found->second.resolver);
    m_pending.erase(found);
    if (ok) {
        m_writer->result(id, true, {}, { { "metadata", nlohmann::json::parse(text, nullptr, false) } });
    } else {
        m_writer->result(id, false, "preview: " + text);
    }
}
