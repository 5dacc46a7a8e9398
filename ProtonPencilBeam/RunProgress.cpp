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
    char text[128];
    std::snprintf(text, sizeof text, "Progress: %lld of %lld spots done after %.3f s.", m_done, m_total,
                  m_secondsSoFar());
    m_logger.info(text);
}
