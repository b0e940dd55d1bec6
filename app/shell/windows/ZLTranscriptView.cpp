#include "ZLTranscriptView.h"

#include "ZLTranscript.h"

// Placeholder until the page lands: transcripts that draw nothing.
namespace {
class ZLNullTranscript : public ZLTranscript
{
public:
    void incomingMessage(const ZLTranscriptMessage&) override { }
    void updateMessage(const std::string&, const std::string&, const std::string&) override { }
    void incomingStatus(const std::string&, const std::string&) override { }
    void showAlert(const std::string&) override { }
    void removeAlert() override { }
    void incomingMetaData(const std::string&, const std::string&, const nlohmann::json&) override { }
    void attachmentProgress(
        const std::string&, const std::string&, std::uint64_t, std::optional<std::uint64_t>) override
    {
    }
    void scrollToBottom() override { }
    void clear() override { }
};
} // namespace

struct ZLTranscriptView::Impl
{
    std::map<std::string, std::unique_ptr<ZLNullTranscript>> transcripts;
};

ZLTranscriptView::ZLTranscriptView(ZLTranscriptProfile&, QWidget* parent)
    : QWidget(parent)
    , m_impl(std::make_unique<Impl>())
{
}

ZLTranscriptView::~ZLTranscriptView() = default;

ZLTranscript& ZLTranscriptView::transcript(const std::string& key, ZLTranscriptDelegate*)
{
    auto& slot = m_impl->transcripts[key];
    if (!slot) {
        slot = std::make_unique<ZLNullTranscript>();
    }
    return *slot;
}

void ZLTranscriptView::removeTranscript(const std::string& key)
{
    m_impl->transcripts.erase(key);
}

bool ZLTranscriptView::hasTranscript(const std::string& key) const
{
    return m_impl->transcripts.count(key) > 0;
}

void ZLTranscriptView::showTranscript(const std::string&) { }

void ZLTranscriptView::highlight(const std::string&) { }

bool ZLTranscriptView::isLoaded() const
{
    return false;
}

QWebEnginePage* ZLTranscriptView::page() const
{
    return nullptr;
}
