#pragma once

#include <memory>

#include "Agent/DeliveredRows.h"
#include "Agent/PYXObject.h"
#include "Common/BoundedQueue.h"

class InterfaceInfo;
class PYXFlowObject;

// The agent owns one of each. The exporter drains all three while export is allowed; otherwise the cache engine drains
// the first two. It is the cache engine that fills the third, and the exporter that tells it, through DeliveredRows,
// which of the replayed records have arrived.
using FlowQueue = CBoundedQueue<std::shared_ptr<PYXFlowObject>>;
using InterfaceQueue = CBoundedQueue<std::shared_ptr<InterfaceInfo>>;
using ReplayQueue = CBoundedQueue<std::shared_ptr<PYXObject>>;
