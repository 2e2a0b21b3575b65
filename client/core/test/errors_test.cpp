#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "client/core/grpc_request.h"
#include "client/core/test/qt_app.h"

namespace client::core {
namespace {

TEST(GrpcRequestException, ConnectionLossAndTexts) {
  struct Case {
    int code;
    std::optional<QString> message;
    bool lost;
    QString text;
  };
  const QString lostText = QString::fromLatin1(kConnectionLostText);
  const Case cases[] = {
      {14, QStringLiteral("failed to connect"), true, lostText},
      {4, QStringLiteral("Deadline Exceeded"), true, lostText},
      {2, QStringLiteral("read: Connection reset by peer"), true, lostText},
      {2, QStringLiteral("Socket closed"), true, lostText},
      {2, QStringLiteral("agent crashed"), false, QStringLiteral("agent crashed")},
      {2, std::nullopt, false,
       QStringLiteral("gRPC Error (code: 2, codeName: UNKNOWN, message: null)")},
      {16, QStringLiteral("missing or invalid device token"), false,
       QStringLiteral("missing or invalid device token")},
      {5, QStringLiteral("session `x` not found"), false, QStringLiteral("session `x` not found")},
  };
  for (const auto& c : cases) {
    auto e = GrpcRequestException::from(GrpcError{c.code, c.message});
    EXPECT_EQ(e.isConnectionLost(), c.lost) << c.code;
    EXPECT_EQ(e.message(), c.text) << c.code;
    EXPECT_EQ(e.grpcError().code, c.code);
  }
}

struct Recorder {
  std::vector<std::optional<QString>> errors;
  std::vector<bool> loading;
  int handled = 0;
};

QCoro::Task<Result<int>> failWith(CoreError e) {
  co_return std::unexpected(std::move(e));
}
QCoro::Task<Result<int>> succeed() {
  co_return 7;
}

TEST(RunGrpcRequest, ReportsRequestFailuresAndPassesOthersOn) {
  Recorder r;
  auto setError = [&](std::optional<QString> e) { r.errors.push_back(std::move(e)); };
  RunGrpcRequestOptions options{
      .setLoading = [&](bool on) { r.loading.push_back(on); },
      .onGrpcError = [&](const GrpcRequestException&) -> QCoro::Task<void> {
        ++r.handled;
        co_return;
      },
      .deferStart = true,
  };
  auto grpcFailure = GrpcRequestException::from(GrpcError{5, QStringLiteral("gone")});
  auto a =
      QCoro::waitFor(runGrpcRequest<int>([&] { return failWith(grpcFailure); }, setError, options));
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  EXPECT_EQ(r.errors, (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("gone")}));
  EXPECT_EQ(r.loading, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.handled, 1);

  r = {};
  auto b = QCoro::waitFor(runGrpcRequest<int>(
      [&] { return failWith(CoreError::state(QStringLiteral("bad state"))); }, setError, options));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "bad state");
  EXPECT_EQ(r.errors, (std::vector<std::optional<QString>>{std::nullopt}));
  EXPECT_EQ(r.loading, (std::vector<bool>{true, false}));

  r = {};
  auto c = QCoro::waitFor(runGrpcRequest<int>([] { return succeed(); }, setError, options));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, 7);
}

TEST(RunGrpcRequestOrThrow, KeepsAnEarlierErrorWhenAskedAndRethrows) {
  std::vector<std::optional<QString>> errors;
  auto setError = [&](std::optional<QString> e) { errors.push_back(std::move(e)); };
  auto ok = QCoro::waitFor(runGrpcRequestReturningErrors<int>([] { return succeed(); }, setError,
                                                              {.clearError = false}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(errors.empty());
  auto failure = GrpcRequestException::from(GrpcError{9, QStringLiteral("busy")});
  auto bad = QCoro::waitFor(
      runGrpcRequestReturningErrors<int>([&] { return failWith(failure); }, setError));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().request());
  EXPECT_EQ(errors, (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("busy")}));
}

} // namespace
} // namespace client::core
