#pragma once

#include <functional>
#include <memory>
#include <vector>

class THChannel;
class THIdentity;
class THLine;

// What a pending job waits on: 0 a line open to an identity, 1 a line, 2 a
// channel waiting to be bound.
enum class THPendingJobType : int
{
    Identity = 0,
    Line = 1,
    Channel = 2,
};

// Work the switch holds back until a line exists. Its handlers run once,
// with the finished line, or with nullptr when the attempt failed.
class THPendingJob
{
public:
    using Handler = std::function<void(const std::shared_ptr<THLine>& line)>;

    static std::shared_ptr<THPendingJob> pendingJobFor(std::shared_ptr<THIdentity> identity, Handler handler);
    static std::shared_ptr<THPendingJob> pendingJobFor(std::shared_ptr<THLine> line, Handler handler);
    static std::shared_ptr<THPendingJob> pendingJobFor(std::shared_ptr<THChannel> channel, Handler handler);

    THPendingJobType type() const { return m_type; }
    const std::shared_ptr<THIdentity>& identity() const { return m_identity; }
    const std::shared_ptr<THLine>& line() const { return m_line; }
    const std::shared_ptr<THChannel>& channel() const { return m_channel; }
    // The identity the job is about, whatever its type (nullptr when the
    // channel or line has lost its peer).
    std::shared_ptr<THIdentity> peer() const;

    // A later caller waiting for the same line open: its handler is kept and
    // runs after the first one.
    void addHandler(Handler handler);
    // Runs every handler once; later calls do nothing.
    void run(const std::shared_ptr<THLine>& line);
    bool hasRun() const { return m_ran; }
    std::size_t handlerCount() const { return m_handlers.size(); }

private:
    THPendingJob(THPendingJobType type, Handler handler);

    THPendingJobType m_type;
    std::shared_ptr<THIdentity> m_identity;
    std::shared_ptr<THLine> m_line;
    std::shared_ptr<THChannel> m_channel;
    std::vector<Handler> m_handlers;
    bool m_ran = false;
};
