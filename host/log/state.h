// Internal: the hand-over of the installed pipeline between pipeline.cpp and log.cpp.
#pragma once

namespace logging {
class Pipeline;
namespace detail {
// Publishes `pipeline` for every thread; false when one was published before.
bool set_pipeline_once(const Pipeline* pipeline);
} // namespace detail
} // namespace logging
