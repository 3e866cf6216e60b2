// tidewell_feedbench: the add-in's feed download, measured on the real
// transport (TLS, gzip) against a local feed server, beside its limits on the
// same bytes: a plain read through the same layers, the curl command, and
// libxml2 parsing the bytes from memory.
//
//   tidewell_feedbench [--benchmark_filter=...]
//
// Feeds: "16MB" (about 13,000 single events, 16 MB of XML) and "100k"
// (one series with 100,000 exception entries, about 74 MB). The server is
// tests/feed_server.py of the hosted calendar backend; the feeds are made
// once per run in a temporary folder.
#include "Environment.h"
#include "HttpSender.h"
#include "Kelvo.h"
#include "KelvoConnection.h"
#include "KelvoXml.h"
#include "Recurrence.h"
#include "StringUtils.h"
#include "TestServer.h"
#include "msxml.h"
#include "wininet.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace calendar_tidelink_addin;

namespace {

// The name in every request, although the server is a local one. The curl benchmark spells the
// same host out in its command line, so a change here must be made there too.
const char16_t kServer[] = u"https://www.kelvane.test";

// The state all benchmarks share: the folder with the feeds, the server that reads it and one open
// session. main owns the only instance; Start must succeed before a benchmark runs, and Stop also
// cleans up after a Start that failed halfway.
struct Fixture {
  std::string dir;
  kelvo_test::ServerProcess server;
  // Kept in memory for their sizes, which give the bytes per second. feed16 is also the input of
  // the libxml2 benchmarks and the length a plain read must reach.
  std::string feed16, feed100k;  // the XML bytes
  HINTERNET session = nullptr;

  // Returns false at the first step that fails and leaves what was already made for Stop to
  // remove.
  bool Start() {
    dir = kelvo_test::MakeTempHome("tidewell-feedbench");
    if (dir.empty()) return false;
    // ApplyDelta puts these file names together from a kind and a size, so "cancel" and "100k"
    // must give cancel100k.xml. A new kind or size needs its file made here.
    if (!Generate(dir + "/feed16.xml", "--entries", 13000) ||
        !Generate(dir + "/feed100k.xml", "--exceptions", 100000) ||
        !Generate(dir + "/feed10k.xml", "--exceptions", 10000) ||
        !Generate(dir + "/cancel100k.xml", "--cancelled --exceptions", 100000) ||
        !Generate(dir + "/cancel10k.xml", "--cancelled --exceptions", 10000) ||
        !Generate(dir + "/mixed100k.xml", "--mixed --exceptions", 100000) ||
        !Generate(dir + "/mixed10k.xml", "--mixed --exceptions", 10000))
      return false;
    feed16 = kelvo_test::ReadWholeFile(dir + "/feed16.xml");
    feed100k = kelvo_test::ReadWholeFile(dir + "/feed100k.xml");
    // The port is asked for only once the server has started, because || stops at the first
    // failure.
    if (!server.Start({FEED_SERVER_SCRIPT, "serve", "--dir", dir}) ||
        !kelvo_test::UseTestServer(dir, dir + "/cert.pem", server.port(), "feedbench"))
      return false;
    session = InternetOpenW(u"tidewell-feedbench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    return session != nullptr;
  }

  // The server stops before its folder is deleted, so it is not left serving files that vanish.
  // The session may still be null when Start failed early.
  void Stop() {
    if (session) InternetCloseHandle(session);
    server.Stop();
    kelvo_test::RemoveTree(dir);
  }

  // The file the server hands out next; "plain" sends it without gzip.
  void Serve(const std::string& name, const std::string& mode = "file") {
    // The unnamed stream is destroyed at the end of this statement, so the mode is written out and
    // the file closed before the feed is switched.
    std::ofstream(dir + "/mode") << mode << "\n";
    std::string target = dir + "/feed.xml";
    // symlink fails when the name exists, so the old link goes first; on the first call there is
    // none and the failed unlink does no harm. For a moment there is no feed.xml at all, so call
    // this between requests, as the benchmarks do before their loops. A failed link aborts, since
    // the numbers would belong to another feed.
    unlink(target.c_str());
    if (symlink((dir + "/" + name).c_str(), target.c_str()) != 0) std::abort();
  }

  // "what" goes into the shell command without quotes on purpose: "--cancelled --exceptions" has
  // to split into two options, the count following the last one.
  static bool Generate(const std::string& out, const char* what, int count) {
    std::string command = std::string("/usr/bin/python3 '") + FEED_SERVER_SCRIPT + "' generate --out '" + out +
                          "' " + what + " " + std::to_string(count);
    return std::system(command.c_str()) == 0;
  }
};

// Benchmark functions receive only their state, so they reach the fixture through this pointer. It
// is still null while the BENCHMARK lines register them, and main sets it before any of them runs.
Fixture* g_fixture = nullptr;

// Makes a new connection on the shared session; the caller owns it.
std::unique_ptr<KelvoConnection> Connect() {
  return std::make_unique<KelvoConnection>(g_fixture->session, u"default", kServer, kServer, u"ann@example.org",
                                           u"secret", u"Kelvane-Tarvel-0.9.4.1 Bench-1.0 Mode-1");
}

// The add-in's download: reply through gzip into the SAX pass and the DOM.
void FeedDownload(benchmark::State& state, const std::string& name, const std::string& bytes,
                  const std::string& mode = "file") {
  // Choosing the feed and making the connection stay outside the timed loop, and one connection
  // serves all iterations.
  g_fixture->Serve(name, mode);
  auto connection = Connect();
  for (auto _ : state) {
    // The document lives for one iteration, so creating it and letting it go are part of the
    // measured time.
    ComRef<IXMLDOMDocument> document;
    CreateDOMDocument(document.Out());
    std::u16string message;
    if (!connection->GetKelvoXML(nullptr, document.Get(), message, nullptr)) {
      state.SkipWithError(("the feed was not read: " + ToUtf8(message)).c_str());
      break;
    }
  }
  // Counts the XML's size after decoding, not what crossed the wire, so the gzip and plain
  // variants can be compared directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_FeedDownload16MB(benchmark::State& state) { FeedDownload(state, "feed16.xml", g_fixture->feed16); }
void BM_FeedDownload16MBNoGzip(benchmark::State& state) {
  FeedDownload(state, "feed16.xml", g_fixture->feed16, "file plain");
}
void BM_FeedDownload100kExceptions(benchmark::State& state) {
  FeedDownload(state, "feed100k.xml", g_fixture->feed100k);
}

// The whole read side as a sync runs it: download, cache, events.
void FetchEvents(benchmark::State& state, const std::string& name, const std::string& bytes) {
  g_fixture->Serve(name);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets an emptied folder and a new Kelvo, so none can profit from files that an
    // earlier one stored. The preparation is not timed.
    std::string folder = g_fixture->dir + "/data-fetch";
    std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str());
    auto kelvo = std::make_unique<Kelvo>(Connect().release(), u"ann@example.org", u"default");
    kelvo->set_data_folder(folder);
    state.ResumeTiming();
    std::u16string message;
    if (!kelvo->FetchEvents(nullptr, message, nullptr)) {
      state.SkipWithError(("the events were not read: " + ToUtf8(message)).c_str());
      break;
    }
    state.PauseTiming();
    // Destroyed by hand while the clock is stopped; left to the end of the scope, it would be
    // timed after ResumeTiming.
    kelvo.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_FetchEvents16MB(benchmark::State& state) { FetchEvents(state, "feed16.xml", g_fixture->feed16); }
void BM_FetchEvents100kExceptions(benchmark::State& state) {
  FetchEvents(state, "feed100k.xml", g_fixture->feed100k);
}

// The events of a feed already in memory (the part after the download).
void BM_ProcessFeed100kExceptions(benchmark::State& state) {
  ComRef<IXMLDOMDocument> document;
  CreateDOMDocument(document.Out());
  VARIANT_BOOL ok = VARIANT_FALSE;
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = SysAllocString(FromUtf8(g_fixture->dir + "/feed100k.xml").c_str());
  document->load(source, &ok);
  SysFreeString(source.bstrVal);
  ComRef<IXMLDOMNode> feed;
  // Compared with S_OK rather than tested with SUCCEEDED, so a success code such as S_FALSE counts
  // as not loaded too.
  if (ok != VARIANT_TRUE || kelvoxml::Select(document.Get(), u"feed", feed) != S_OK) {
    state.SkipWithError("the feed did not load");
    return;
  }
  for (auto _ : state) {
    Kelvo kelvo(nullptr, u"ann@example.org", u"default");
    EventMap events;
    std::u16string message;
    // All 100,000 exceptions belong to one series, so a correct result is a map with exactly one
    // event.
    if (!kelvo.ProcessFeed(feed.Get(), events, message, nullptr) || events.size() != 1) {
      state.SkipWithError("the feed gave other events");
      break;
    }
    state.PauseTiming();
    // Emptied with the clock stopped, so freeing the events does not count as processing them.
    events.clear();
    state.ResumeTiming();
  }
}

// A delta of N exception entries of a series merged into the cached feed
// that holds them (N = 10,000 and 100,000): each one cancelled, or every
// other one cancelled and the rest changed.
void ApplyDelta(benchmark::State& state, const std::string& kind) {
  // Any argument other than 100000 selects the 10k files, so a further size needs its own case
  // here as well as its files in Start.
  const std::string n = state.range(0) == 100000 ? "100k" : "10k";
  // Loads one feed file and finds its feed node; true only when both worked. The string is freed
  // right after load, whatever the outcome.
  auto load = [&](const std::string& name, ComRef<IXMLDOMDocument>& document, ComRef<IXMLDOMNode>& feed) {
    CreateDOMDocument(document.Out());
    VARIANT_BOOL ok = VARIANT_FALSE;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(FromUtf8(g_fixture->dir + "/" + name).c_str());
    document->load(source, &ok);
    SysFreeString(source.bstrVal);
    return ok == VARIANT_TRUE && kelvoxml::Select(document.Get(), u"feed", feed) == S_OK;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // The merge changes the base feed, so both feeds are read afresh for each iteration; a second
    // merge into the same base would measure different work.
    ComRef<IXMLDOMDocument> baseDocument, deltaDocument;
    ComRef<IXMLDOMNode> base, delta;
    if (!load("feed" + n + ".xml", baseDocument, base) || !load(kind + n + ".xml", deltaDocument, delta)) {
      state.SkipWithError("the feeds did not load");
      break;
    }
    Kelvo kelvo(nullptr, u"ann@example.org", u"default");
    state.ResumeTiming();
    if (kelvo.ApplyDelta(base.Get(), delta.Get()) != S_OK) {
      state.SkipWithError("the delta was not merged");
      break;
    }
    state.PauseTiming();
    // Released by hand before the clock restarts, because the destructors at the end of the scope
    // would be timed, and freeing two large trees would blur the cost of the merge.
    base.Reset();
    delta.Reset();
    baseDocument.Reset();
    deltaDocument.Reset();
    state.ResumeTiming();
  }
}
void BM_ApplyDeltaCancelsExceptions(benchmark::State& state) { ApplyDelta(state, "cancel"); }
void BM_ApplyDeltaCancelsHalfChangesHalf(benchmark::State& state) { ApplyDelta(state, "mixed"); }

// A plain copy through the same layers: the reply read to its end (gzip
// decoded), nothing parsed.
void PlainRead16MB(benchmark::State& state, const std::string& mode) {
  g_fixture->Serve("feed16.xml", mode);
  Url url;
  Url::Parse(std::u16string(kServer) + u"/calendar/feeds/default/private/full", url);
  for (auto _ : state) {
    DWORD status = 0;
    // Gzip is offered in both variants; the mode given to Serve decides whether the server uses
    // it.
    std::unique_ptr<StubStream> stream = SendGetRequest(g_fixture->session, url, u"Accept-Encoding: gzip", status);
    char buffer[16384];
    ULONG read = 0;
    size_t total = 0;
    while (stream && stream->Read(buffer, sizeof buffer, &read) == S_OK && read > 0) total += read;
    // The total is of decoded bytes, so it must equal the XML's size with and without gzip. A
    // request that gave no stream leaves it at 0 and ends here too.
    if (total != g_fixture->feed16.size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fixture->feed16.size()));
}
void BM_PlainRead16MB(benchmark::State& state) { PlainRead16MB(state, "file"); }
void BM_PlainRead16MBNoGzip(benchmark::State& state) { PlainRead16MB(state, "file plain"); }

// The curl command on the same URL and bytes (its own process each time).
void CurlCommand16MB(benchmark::State& state, const std::string& mode) {
  g_fixture->Serve("feed16.xml", mode);
  // --connect-to sends the connection to the local port while the URL, and so the certificate
  // check, keeps the public host name. The time includes starting a shell and curl.
  std::string command = "curl -s --compressed --cacert '" + g_fixture->dir + "/cert.pem' --connect-to " +
                        "www.kelvane.test:443:127.0.0.1:" + std::to_string(g_fixture->server.port()) +
                        " -o /dev/null https://www.kelvane.test/calendar/feeds/default/private/full";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fixture->feed16.size()));
}
void BM_CurlCommand16MB(benchmark::State& state) { CurlCommand16MB(state, "file"); }
void BM_CurlCommand16MBNoGzip(benchmark::State& state) { CurlCommand16MB(state, "file plain"); }

// libxml2 on the bytes in memory: a tree, and a pass without one.
void BM_Libxml2Tree16MB(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(g_fixture->feed16.data(), int(g_fixture->feed16.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) {
      state.SkipWithError("libxml2 refused the feed");
      break;
    }
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fixture->feed16.size()));
}

void BM_Libxml2Sax16MB(benchmark::State& state) {
  for (auto _ : state) {
    // With every callback null, libxml2 still parses and checks the text but builds no tree and
    // reports nothing: the bare cost of parsing.
    xmlSAXHandler sax{};
    // Marks the handler as SAX2; without it libxml2 treats it as an older, SAX1 one.
    sax.initialized = XML_SAX2_MAGIC;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    const std::string& bytes = g_fixture->feed16;
    // Feeds the text in pieces of the size PlainRead16MB reads. 40,000 bytes would go in as
    // 16,384, 16,384 and 7,232.
    for (size_t at = 0; at < bytes.size(); at += 16384)
      xmlParseChunk(ctxt, bytes.data() + at, int(std::min<size_t>(16384, bytes.size() - at)), 0);
    // The empty last piece with terminate set ends the document; only then can the parser notice
    // that the text stopped too early.
    xmlParseChunk(ctxt, nullptr, 0, 1);
    // Read before the context that holds it is freed.
    bool ok = ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
      state.SkipWithError("libxml2 refused the feed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_fixture->feed16.size()));
}

// Wall time is the measure, because much of the work happens outside this process's CPU time: in
// the server, and for curl in a child process.
BENCHMARK(BM_FeedDownload16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FeedDownload16MBNoGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FetchEvents16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PlainRead16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PlainRead16MBNoGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CurlCommand16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CurlCommand16MBNoGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Libxml2Tree16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Libxml2Sax16MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// One fixed iteration for the large feeds: the library then calls the function once, without trial
// runs that would repeat its costly setup.
BENCHMARK(BM_FeedDownload100kExceptions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ProcessFeed100kExceptions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FetchEvents100kExceptions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Each Arg is a separate run and arrives in ApplyDelta as state.range(0).
BENCHMARK(BM_ApplyDeltaCancelsExceptions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ApplyDeltaCancelsHalfChangesHalf)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark options out of argv first. The fixture makes all its feeds even when a
  // filter selects a single benchmark.
  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  g_fixture = &fixture;
  if (!fixture.Start()) {
    std::fprintf(stderr, "tidewell_feedbench: the feed server did not start\n");
    fixture.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Fixture has no destructor that does this, so both ways out of main after Start call Stop
  // themselves.
  fixture.Stop();
  return 0;
}
