// The client's memory while a server pushes terminal output faster than the client takes it: a
// loopback TLS gRPC server in a child process answers AttachTerminal with deltas as fast as its
// transport lets it; the client takes them through its terminal connection and spends a fixed time
// on each one, as a busy UI thread would. Prints the client's resident memory before, its peak
// during the flood, and how far the server got ahead of what the client had taken.
//
//   bench_client_flood [MiB to send, 512] [delta bytes, 16384] [microseconds per delta, 200]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <qcoro/qcorotask.h>

#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/test_cert.h"

namespace {

namespace spb = varo::session::v1;
using Clock = std::chrono::steady_clock;

// Kilobytes of this process's memory: resident now and its peak (VmRSS, VmHWM).
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return -1;
}

// Shared with the child: what the server has written.
struct Shared {
  std::atomic<long long> written{0};
};

class Flood final : public spb::SessionService::Service {
public:
  Flood(Shared& shared, long long total, int delta)
      : shared_(shared), total_(total), delta_(delta) {}
  grpc::Status AttachTerminal(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<spb::TerminalEvent, spb::TerminalClientEvent>* stream) override {
    spb::TerminalClientEvent first;
    if (!stream->Read(&first)) {
      return grpc::Status::OK;
    }
    spb::TerminalEvent e;
    e.set_delta(std::string(static_cast<std::size_t>(delta_), 'x'));
    while (shared_.written < total_) {
      if (!stream->Write(e)) {
        break;
      }
      shared_.written += delta_;
    }
    return grpc::Status::OK;
  }

private:
  Shared& shared_;
  long long total_;
  int delta_;
};

// The server's side, in the child: its port goes to `portOut`.
[[noreturn]] void serve(Shared& shared, const client::core::test::TestCert& cert, long long total,
                        int delta, int portOut) {
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({cert.keyPem, cert.certPem});
  Flood flood(shared, total, delta);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&flood);
  auto server = builder.BuildAndStart();
  (void)!write(portOut, &port, sizeof port);
  pause(); // until the parent ends it
  std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
  const long long total = (argc > 1 ? std::atoll(argv[1]) : 512) << 20;
  const int delta = argc > 2 ? std::atoi(argv[2]) : 16384;
  const auto perDelta = std::chrono::microseconds(argc > 3 ? std::atoi(argv[3]) : 200);

  QCoreApplication app(argc, argv);
  const auto cert = client::core::test::makeTestCert();
  auto* shared =
      new (mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
          Shared;
  int portPipe[2];
  if (pipe(portPipe) != 0) {
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    serve(*shared, cert, total, delta, portPipe[1]);
  }
  int port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) {
    return 1;
  }

  client::core::ServerConnectionConfig config;
  config.host = QStringLiteral("127.0.0.1");
  config.port = port;
  config.authority = QStringLiteral("varo.local");
  config.certificateFingerprint = *client::core::certificateFingerprint(cert.certPem);
  client::core::GrpcChannel channel;
  QCoro::waitFor(channel.connect(config));
  auto sessions = std::move(*client::core::SessionService::create(channel));

  const long before = statusKb("VmRSS");
  long peakRss = before;
  long long taken = 0;
  long long mostAhead = 0;
  std::size_t mostQueued = 0;
  bool ended = false;
  const auto started = Clock::now();
  auto connection = sessions->attachTerminal(QStringLiteral("flood"), 80, 24);
  auto state = connection->events().state();
  QObject context;
  // The peak so far at each eighth of the flood taken: whether it levels off.
  std::vector<long> peakAt;
  auto sample = [&] {
    peakRss = std::max(peakRss, statusKb("VmRSS"));
    if (taken >= total / 8 * static_cast<long long>(peakAt.size() + 1)) {
      peakAt.push_back(peakRss);
    }
    mostAhead = std::max(mostAhead, shared->written.load() - taken);
    mostQueued = std::max(mostQueued, state->queued());
  };
  connection->events().listen(
      &context,
      [&](const spb::TerminalEvent& e) {
        taken += static_cast<long long>(e.delta().size());
        const auto until = Clock::now() + perDelta;
        while (Clock::now() < until) {
        }
      },
      [&](std::optional<client::core::GrpcRequestException> failure) {
        if (failure) {
          std::fprintf(stderr, "stream failed: %s\n", qPrintable(failure->message()));
        }
        ended = true;
        app.quit();
      });
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, sample);
  sampler.start(10);
  app.exec();
  sample();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::printf("sent %lld MiB in deltas of %d bytes, the client taking %lld us per delta\n",
              total >> 20, delta, static_cast<long long>(perDelta.count()));
  std::printf("taken %lld MiB in %.1f s (%.0f MiB/s)%s\n", taken >> 20, seconds,
              static_cast<double>(taken >> 20) / seconds, ended ? "" : " (not ended)");
  std::printf("client RSS before %ld MiB, peak during %ld MiB (sampled), VmHWM %ld MiB\n",
              before >> 10, peakRss >> 10, statusKb("VmHWM") >> 10);
  std::printf("peak at each eighth taken (MiB):");
  for (const long kb : peakAt) {
    std::printf(" %ld", kb >> 10);
  }
  std::printf("\n");
  std::printf("most the server was ahead of the client: %lld MiB; most deltas queued for the Qt "
              "side: %zu (bound %zu)\n",
              mostAhead >> 20, mostQueued, client::core::kStreamItemsHeld);
  return ended && taken == total ? 0 : 1;
}
