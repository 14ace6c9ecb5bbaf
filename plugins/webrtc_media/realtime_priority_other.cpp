#include "plugins/webrtc_media/realtime_priority.h"

namespace tesselvoice::media {

// Elsewhere the audio threads keep what QThread::TimeCriticalPriority gives them.
ThreadScheduling makeThisThreadRealTime(int /*priority*/)
{
    return ThreadScheduling::Normal;
}

bool thisThreadIsRealTime()
{
    return false;
}

int makeThreadsRealTime(const char* /*name*/, int /*priority*/)
{
    return 0;
}

std::vector<int> threadsNamed(const char* /*name*/, int /*pid*/)
{
    return {};
}

} // namespace tesselvoice::media
