// The control-point order of the recorded spots, and the bound on the records held back for it.
#include "ProtonPencilBeam/SpotRecording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

proton_spot_base::SpotId spotOf(int controlPoint, int spot)
{
    return proton_spot_base::SpotId(1, controlPoint, spot, 1.0);
}

// A storer that keeps the order of the stores; its prepared doses hold as many bytes as they are
// told and count their releases.
class OrderStorer : public DoseStorer {
public:
    class Prepared : public PreparedSpotDose {
    public:
        Prepared(std::atomic<int>& released, const proton_spot_base::SpotId& id, std::size_t bytes)
            : spotId(id), m_released(released), m_bytes(bytes)
        {
        }
        ~Prepared() override { ++m_released; }
        std::size_t heldBytes() const override { return m_bytes; }

        const proton_spot_base::SpotId spotId;

    private:
        std::atomic<int>& m_released;
        std::size_t m_bytes;
    };

    std::unique_ptr<PreparedSpotDose> prepared(const proton_spot_base::SpotId& spotId, std::size_t bytes)
    {
        return std::make_unique<Prepared>(released, spotId, bytes);
    }

    void open() override {}
    void close() override {}
    void storeEmptySpot(const proton_spot_base::SpotId& spotId) override { stored.push_back(spotId); }
    void setNumberOfSpots(std::int32_t) override {}
    std::string getDoseLocation() const override { return std::string(); }
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose>,
                                                      const numerics::UniformGrid3D&) const override
    {
        return nullptr;
    }
    void storePreparedSpotDose(PreparedSpotDose& preparedDose) override
    {
        stored.push_back(dynamic_cast<Prepared&>(preparedDose).spotId);
    }
    void completeSpotDose(PreparedSpotDose&) override { ++completed; }

    // Written under the recorder's lock.
    std::vector<proton_spot_base::SpotId> stored;
    std::atomic<int> completed{0};
    std::atomic<int> released{0};
};

std::vector<std::pair<int, int>> storedOrder(const OrderStorer& storer)
{
    std::vector<std::pair<int, int>> order;
    for (const proton_spot_base::SpotId& spotId : storer.stored)
        order.emplace_back(spotId.controlPointIndex, spotId.scanSpotPositionIndex);
    return order;
}

// Whether the flag is set within the time: a thread that should wait for the test must not have
// returned by then; one that should not wait has, long before.
bool setWithin(const std::atomic<bool>& flag, std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

class SpotRecordingTest : public ::testing::Test {
protected:
    contract::ProtonSpotDoses result;
    OrderStorer storer;
    Tracelet::Logger& logger = *Tracelet::Logger::getLogger("SpotRecordingTest");
};

}  // namespace

// Records of a later control point are held while they fit the bound; the worker whose record
// would pass it waits with it until its control point opens, and then records it after the held
// ones.
TEST_F(SpotRecordingTest, AWorkerWhoseRecordWouldPassTheBoundWaitsUntilItsControlPointOpens)
{
    ControlPointOrderedRecorder recorder(result, storer, logger, {1, 3}, 250);
    recorder.record(1, spotOf(1, 0), storer.prepared(spotOf(1, 0), 100));
    recorder.record(1, spotOf(1, 1), storer.prepared(spotOf(1, 1), 100));
    EXPECT_EQ(recorder.heldBytes(), 200u);
    EXPECT_TRUE(storer.stored.empty());

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        recorder.record(1, spotOf(1, 2), storer.prepared(spotOf(1, 2), 100));
        returned = true;
    });
    EXPECT_FALSE(setWithin(returned, std::chrono::milliseconds(200)));
    EXPECT_EQ(recorder.heldBytes(), 200u);

    recorder.record(0, spotOf(0, 0), storer.prepared(spotOf(0, 0), 1000));
    worker.join();
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(storedOrder(storer), expected);
    EXPECT_EQ(result.spotidentifications_size(), 4);
    EXPECT_EQ(recorder.heldBytes(), 0u);
    EXPECT_EQ(storer.completed.load(), 4);
}

// A spot that will never be recorded (here the second of the first control point) lets the
// waiting workers go: the open control point's spots under way are still recorded, those of later
// control points held and released unrecorded with the recorder.
TEST_F(SpotRecordingTest, AbandoningLetsTheWaitingWorkersGo)
{
    {
        ControlPointOrderedRecorder recorder(result, storer, logger, {2, 2}, 100);
        recorder.record(1, spotOf(1, 0), storer.prepared(spotOf(1, 0), 100));
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            recorder.record(1, spotOf(1, 1), storer.prepared(spotOf(1, 1), 1));
            returned = true;
        });
        EXPECT_FALSE(setWithin(returned, std::chrono::milliseconds(100)));
        recorder.abandon();
        worker.join();
        recorder.record(0, spotOf(0, 0), storer.prepared(spotOf(0, 0), 1));
        EXPECT_EQ(storer.released.load(), 1);
    }
    const std::vector<std::pair<int, int>> expected = {{0, 0}};
    EXPECT_EQ(storedOrder(storer), expected);
    EXPECT_EQ(result.spotidentifications_size(), 1);
    EXPECT_EQ(storer.completed.load(), 1);
    EXPECT_EQ(storer.released.load(), 3);
}

// Eight workers take the spots in order, as the spot loop deals them, and finish them in a mixed
// order, with the last spot of the first control point far behind the others: every spot is
// recorded, control point after control point, and the held records never pass the bound.
TEST_F(SpotRecordingTest, EightWorkersRecordEverySpotInControlPointOrderWithinTheBound)
{
    constexpr int CONTROL_POINTS = 30;
    constexpr int SPOTS = 8;
    constexpr std::size_t BOUND = 5000;
    ControlPointOrderedRecorder recorder(result, storer, logger, std::vector<int>(CONTROL_POINTS, SPOTS), BOUND);
    std::atomic<int> next{0};
    std::atomic<std::size_t> mostHeld{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            for (int spot = next++; spot < CONTROL_POINTS * SPOTS; spot = next++) {
                const int c = spot / SPOTS;
                const int s = spot % SPOTS;
                std::this_thread::sleep_for(spot == SPOTS - 1 ? std::chrono::microseconds(50000)
                                                              : std::chrono::microseconds((spot * 37) % 300));
                // Some spots without dose, the others of different sizes.
                recorder.record(static_cast<std::size_t>(c), spotOf(c, s),
                                spot % 5 == 0 ? nullptr : storer.prepared(spotOf(c, s), 300 + 97 * (spot % 7)));
                const std::size_t held = recorder.heldBytes();
                std::size_t most = mostHeld.load();
                while (held > most && !mostHeld.compare_exchange_weak(most, held)) {
                }
            }
        });
    for (std::thread& worker : workers)
        worker.join();

    ASSERT_EQ(storer.stored.size(), static_cast<std::size_t>(CONTROL_POINTS * SPOTS));
    ASSERT_EQ(result.spotidentifications_size(), CONTROL_POINTS * SPOTS);
    const std::vector<std::pair<int, int>> order = storedOrder(storer);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    std::vector<std::pair<int, int>> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a spot was recorded twice";
    for (int n = 0; n < result.spotidentifications_size(); ++n) {
        EXPECT_EQ(result.spotidentifications(n).controlpointindex(), order[static_cast<std::size_t>(n)].first);
        EXPECT_EQ(result.spotidentifications(n).scanspotpositionindex(), order[static_cast<std::size_t>(n)].second);
    }
    EXPECT_LE(mostHeld.load(), BOUND);
    EXPECT_GT(mostHeld.load(), 0u) << "no record was held";
    EXPECT_EQ(recorder.heldBytes(), 0u);
}
