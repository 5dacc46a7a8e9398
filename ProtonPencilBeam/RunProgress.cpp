#include "ProtonPencilBeam/RunProgress.h"

#include "ProtonPencilBeam/RunIdentity.h"

#include <cstdio>
#include <numeric>
#include <utility>

RunProgress::RunProgress(Tracelet::Logger& logger, const std::vector<int>& spotsPerControlPoint,
                         std::function<double()> secondsSoFar)
    : m_logger(logger),
      m_spots(spotsPerControlPoint),
      m_secondsSoFar(secondsSoFar ? std::move(secondsSoFar) : std::function<double()>(&secondsSinceStart)),
      m_total(std::accumulate(m_spots.begin(), m_spots.end(), 0LL))
{
    if (m_logger.isInfoEnabled())
        m_nextLineAt = m_secondsSoFar() + WITHIN_CONTROL_POINT_SECONDS;
}

void RunProgress::spotRecorded(std::size_t controlPoint)
{
    ++m_recorded;
    // The recorder's lock is held: the clock is read only where a line may follow, and no text
    // is built unless it is logged.
    if (m_recorded == m_done + m_spots[controlPoint] || !m_logger.isInfoEnabled())
        return;
    const double seconds = m_secondsSoFar();
    if (seconds < m_nextLineAt)
        return;
    m_nextLineAt = seconds + WITHIN_CONTROL_POINT_SECONDS;
    char text[160];
    std::snprintf(text, sizeof text, "Progress: %lld of %lld spots done after %.3f s, within control point %zu of %zu.",
                  m_recorded, m_total, seconds, controlPoint + 1, m_spots.size());
    m_logger.info(text);
}

void RunProgress::controlPointDone(std::size_t controlPoint)
{
    const int spots = m_spots[controlPoint];
    if (spots == 0)
        return;
    m_done += spots;
    // The recorder's lock is held: no text is built unless it is logged.
    if (!m_logger.isInfoEnabled())
        return;
    const double seconds = m_secondsSoFar();
    m_nextLineAt = seconds + WITHIN_CONTROL_POINT_SECONDS;
    char text[128];
    std::snprintf(text, sizeof text, "Progress: %lld of %lld spots done after %.3f s.", m_done, m_total, seconds);
    m_logger.info(text);
}
