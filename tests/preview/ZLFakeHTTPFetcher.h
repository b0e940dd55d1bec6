/*
 * Stands in for the network: fetch() only stores the request and its callback, and a test later
 * picks an entry by index and runs that callback synchronously, unless cancel() has noted its
 * token.
 */
#pragma once

#include "chat/ZLHTTPFetcher.h"

#include <map>
#include <set>
#include <vector>

// Records fetches; a test answers each one when it likes.
class ZLFakeHTTPFetcher : public ZLHTTPFetcher
{
public:
    struct Fetch
    {
        Token token;
        ZLHTTPFetchRequest request;
        Callback callback;
    };

    Token fetch(ZLHTTPFetchRequest request, Callback callback) override
    {
        // Counting starts at 1, so the fetch at index 0 has token 1.
        Token token = ++m_last;
        fetches.push_back(Fetch { token, std::move(request), std::move(callback) });
        return token;
    }
    void cancel(Token token) override { cancelled.insert(token); }

    // Answers fetch `index` (unless it was cancelled).
    void answer(std::size_t index, ZLHTTPFetchResult result)
    {
        auto& fetch = fetches.at(index);
        if (cancelled.count(fetch.token) == 0) {
            // The callback is copied first because it may call fetch() again, which can reallocate
            // the vector and leave the reference dangling.
            auto callback = fetch.callback;
            callback(std::move(result));
        }
    }
    void answerBody(std::size_t index, std::string body, int status = 200)
    {
        ZLHTTPFetchResult result;
        result.ok = true;
        result.status = status;
        result.finalURL = fetches.at(index).request.url;
        result.body = std::move(body);
        answer(index, std::move(result));
    }
    void answerError(std::size_t index, std::string error)
    {
        ZLHTTPFetchResult result;
        result.error = std::move(error);
        answer(index, std::move(result));
    }

    std::vector<Fetch> fetches;
    std::set<Token> cancelled;

private:
    Token m_last = 0;
};
