// The feed in a build without Qt WebSockets: the tracker runs, and a run that
// asks for the feed is told why it has none.
#include <QObject>
#include <QThread>

#include "feed/live_feed.h"

namespace mmt {

std::optional<FeedOptions> feed_options_from(const Settings& settings,
                                             std::vector<FeedOptions::Map>) {
  if (settings.int_or_zero("SIFT_FEED_PORT") <= 0) return std::nullopt;
  throw FeedError("实时位置服务不可用: 此版本构建时没有 Qt WebSockets (SIFT_FEED_PORT 被忽略)");
}

LiveFeed::LiveFeed(FeedOptions) {
  throw FeedError("实时位置服务不可用: 此版本构建时没有 Qt WebSockets");
}
LiveFeed::~LiveFeed() = default;
void LiveFeed::publish(const TrackResult&, std::int64_t) {}
std::string LiveFeed::page_url() const { return {}; }

}  // namespace mmt
