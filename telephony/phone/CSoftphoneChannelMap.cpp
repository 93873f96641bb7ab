/*
 * Owns the server's channels by port index under one critical section and routes dispatch-thread
 * traffic to their station clients. Frames and internal messages go to the client of the port they
 * name, ticks go to every client and a timer expiry goes to one. A port without a channel or
 * client is skipped.
 */
#include "telephony/phone/CSoftphoneChannelMap.h"

#include "logging/OVL.h"

void CSoftphoneChannelMap::Reserve(size_t count) {
    CCritSecLock g(m_cs);
    m_channels.reserve(count);
}

bool CSoftphoneChannelMap::Add(std::unique_ptr<CSoftphoneChannel> channel,
                               const std::function<void(CSoftphoneChannel&)>& setUp) {
    if (!channel) return false;
    CCritSecLock g(m_cs);
    const int32_t index = channel->GetPortIndex();
    // emplace keeps an existing entry, so a duplicate port index returns false and setUp runs only
    // for a channel actually added.
    auto [it, added] = m_channels.emplace(index, std::move(channel));
    if (added && setUp) setUp(*it->second);
    return added;
}

std::unique_ptr<CSoftphoneChannel> CSoftphoneChannelMap::Remove(int32_t portIndex) {
    CCritSecLock g(m_cs);
    auto it = m_channels.find(portIndex);
    if (it == m_channels.end()) return nullptr;
    // Ownership moves to the caller, so the channel and its client are destroyed outside the lock,
    // when the caller drops them.
    std::unique_ptr<CSoftphoneChannel> channel = std::move(it->second);
    m_channels.erase(it);
    return channel;
}

CSoftphoneChannel* CSoftphoneChannelMap::Find(int32_t portIndex) {
    CCritSecLock g(m_cs);
    auto it = m_channels.find(portIndex);
    // The lock covers only the lookup; the caller then uses the pointer unlocked.
    return it == m_channels.end() ? nullptr : it->second.get();
}

size_t CSoftphoneChannelMap::Count() {
    CCritSecLock g(m_cs);
    return m_channels.size();
}

void CSoftphoneChannelMap::ForEach(const std::function<void(CSoftphoneChannel&)>& fn) {
    CCritSecLock g(m_cs);
    // fn runs under the lock and must not call Remove, which would erase from the map being
    // walked.
    for (auto& [index, channel] : m_channels) fn(*channel);
}

void CSoftphoneChannelMap::RouteFrame(const SoftphoneFrameMsg& frame) {
    CCritSecLock g(m_cs);
    CSoftphoneChannel* channel = Find(frame.portIndex);
    if (channel == nullptr || channel->Client() == nullptr) {
        OVLTraceMessage("(SoftPhC)\tInvalid channel index for RQS message.");
        return;
    }
    channel->Client()->HandleMessage(frame);
}

void CSoftphoneChannelMap::RouteInternal(const SoftphoneInternalMsg& msg) {
    CCritSecLock g(m_cs);
    if (msg.type == SP_INTERNAL_DUMP_STATE) {
        // A state dump goes to every client and ignores the message's port index.
        for (auto& [index, channel] : m_channels)
            if (IWispClient* client = channel->Client()) client->DumpState();
        return;
    }
    CSoftphoneChannel* channel = Find(msg.portIndex);
    if (channel == nullptr || channel->Client() == nullptr) {
        OVLTraceMessage("(SoftPhC)\tInvalid channel index for internal message.");
        return;
    }
    channel->Client()->HandleInternal(msg);
}

void CSoftphoneChannelMap::TickAll() {
    CCritSecLock g(m_cs);
    for (auto& [index, channel] : m_channels)
        if (IWispClient* client = channel->Client()) client->HandleTimerTick();
}

void CSoftphoneChannelMap::TimerExpired(int32_t portIndex) {
    CCritSecLock g(m_cs);
    CSoftphoneChannel* channel = Find(portIndex);
    // An unknown port, or one without a client, is ignored without a trace, unlike the two routes
    // above.
    if (channel != nullptr && channel->Client() != nullptr) channel->Client()->HandleTimerExpired();
}
