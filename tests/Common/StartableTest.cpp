/*
 * Takes a Startable through a stop before any start, a start, a refused second start and two more
 * stops. Its thread body blocks on the stop event, so the service is sure to be running in
 * between.
 */
#include <gtest/gtest.h>

#include "Common/Startable.h"
#include "support/Log.h"

namespace {

struct Service : Startable {
    Service() : Startable("Service") {}

    LV_STATUSCODE threadproc() override {
        stopEvent().Wait();
        ++finishedRuns;
        return LV_SUCCESS;
    }

    int finishedRuns = 0;
};

TEST(Startable, RunsOneThreadAndJoinsItOnce) {
    LogCapture log;
    Service service;
    EXPECT_EQ(service.Stop(), LV_SUCCESS);
    EXPECT_EQ(log.Text(), "");

    EXPECT_EQ(service.Start(), LV_SUCCESS);
    EXPECT_EQ(service.Start(), LV_ALREADY_RUNNING);
    EXPECT_TRUE(log.Has("Service is already running."));
    EXPECT_EQ(service.GetState(), Startable::RUNNING);

    EXPECT_EQ(service.Stop(), LV_SUCCESS);
    EXPECT_EQ(service.Stop(), LV_SUCCESS);
    // The count is a plain int, which can be read here because the thread has ended.
    EXPECT_EQ(service.finishedRuns, 1);
    EXPECT_EQ(log.Count("Service stopped."), 1U);
}

} // namespace
