#include "ZLChatController.h"

ZLChatController::ZLChatController() = default;

ZLChatController::~ZLChatController() = default;

std::optional<ZLTHTPChatResponder::Answer> ZLChatController::thtpRequest(
    const std::string&, const std::string&, const std::string&)
{
    return std::nullopt;
}
