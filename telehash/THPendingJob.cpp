/*
 * Builds one-shot jobs that share ownership of the identity, line or channel they wait on. Each
 * factory overload fills the one field that matches its type, and peer() switches on that type to
 * find the identity. Handlers collect until run() calls them in the order they were added.
 */
#include "THPendingJob.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "THLine.h"

THPendingJob::THPendingJob(THPendingJobType type, Handler handler)
    : m_type(type)
{
    // Calling an empty std::function throws, so none is ever stored for run() to trip over.
    if (handler) {
        m_handlers.push_back(std::move(handler));
    }
}

std::shared_ptr<THPendingJob> THPendingJob::pendingJobFor(std::shared_ptr<THIdentity> identity, Handler handler)
{
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<THPendingJob> job(new THPendingJob(THPendingJobType::Identity, std::move(handler)));
    job->m_identity = std::move(identity);
    return job;
}

std::shared_ptr<THPendingJob> THPendingJob::pendingJobFor(std::shared_ptr<THLine> line, Handler handler)
{
    std::shared_ptr<THPendingJob> job(new THPendingJob(THPendingJobType::Line, std::move(handler)));
    job->m_line = std::move(line);
    return job;
}

std::shared_ptr<THPendingJob> THPendingJob::pendingJobFor(std::shared_ptr<THChannel> channel, Handler handler)
{
    std::shared_ptr<THPendingJob> job(new THPendingJob(THPendingJobType::Channel, std::move(handler)));
    job->m_channel = std::move(channel);
    return job;
}

std::shared_ptr<THIdentity> THPendingJob::peer() const
{
    switch (m_type) {
    case THPendingJobType::Identity:
        return m_identity;
    case THPendingJobType::Line:
        return m_line ? m_line->toIdentity() : nullptr;
    case THPendingJobType::Channel:
        return m_channel ? m_channel->toIdentity() : nullptr;
    }
    return nullptr;
}

void THPendingJob::addHandler(Handler handler)
{
    // A handler that comes after run() is dropped without being called.
    if (handler && !m_ran) {
        m_handlers.push_back(std::move(handler));
    }
}

void THPendingJob::run(const std::shared_ptr<THLine>& line)
{
    if (m_ran) {
        return;
    }
    // Set before the handlers run, so a nested run() returns at once and a nested addHandler()
    // adds nothing.
    m_ran = true;
    // A handler may start new work on the switch; take the list first.
    auto handlers = std::move(m_handlers);
    m_handlers.clear();
    for (auto& handler : handlers) {
        handler(line);
    }
}
