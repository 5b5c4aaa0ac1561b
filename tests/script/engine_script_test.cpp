// The script engine host: the prelude's app, print and console, host calls,
// thrown values as ScriptErrors, stack lines and the compile-only entry.
#include "script/engine_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qn {

namespace {

using nlohmann::json;
using testing::Ran;
using testing::run_with_host;
using testing::SeenCall;
using Args = std::vector<json>;

// Runs a script whose calls are all answered with null and which must succeed.
Ran run_ok(const std::string& script) {
  // A fatal gtest assertion needs a function returning void, so this helper can only record a
  // failure and go on. The Ran comes back even when the script failed, and callers that index its
  // calls check their number first.
  Ran r = run_with_host(script);
  EXPECT_TRUE(r.outcome.has_value()) << script << "\n-> " << (r.outcome ? "" : r.outcome.error().message);
  return r;
}

// The texts the script printed.
std::vector<std::string> printed(const Ran& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls) {
    // console.log arrives under the op print as well, so its texts are included. A print whose
    // argument list is not exactly one string is left out rather than reported, so a test that
    // cares about the raw arguments has to look at r.calls itself.
    if (c.op == "print" && c.args.size() == 1 && c.args[0].is_string()) out.push_back(c.args[0].get<std::string>());
  }
  return out;
}

script::ScriptError run_error(const std::string& script) {
  Ran r = run_with_host(script);
  EXPECT_FALSE(r.outcome.has_value()) << script;
  // The error is read only when there is one. A script that unexpectedly succeeds has already
  // failed the expectation above, and the caller gets a default ScriptError to compare.
  return r.outcome ? script::ScriptError{} : r.outcome.error();
}

// --- stack_line -----------------------------------------------------------

TEST(EngineStackLine, Table) {
  struct Case {
    std::string_view stack;
    std::optional<std::uint32_t> line;
  };
  const Case cases[] = {
      {"f@journey.js:12:5", 12},
      {"call@qn-prelude.js:20:9\nclick@qn-prelude.js:60:20\n@journey.js:3:22\n", 3},
      {"inner@journey.js:7:1\n@journey.js:9:1\n", 7},  // the first occurrence: the innermost frame
      {"at f (journey.js:4:10)", 4},                   // the other engines' format
      {"f@other.js:12:5", std::nullopt},
      {"f@journey.js:x12", std::nullopt},
      {"f@journey.js", std::nullopt},
      {"f@journey.js:", std::nullopt},
      {"journey.js:4294967295", 4294967295u},
      {"journey.js:4294967296", std::nullopt},
      {"journey.js:99999999999999999999999", std::nullopt},
      {"journey.js:007:1", 7},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script::engine::stack_line(c.stack), c.line) << c.stack;
}

// --- host_call without an engine -------------------------------------------

// Serves exactly one call on another thread with `answer` (or drops it).
std::string call_once(std::string_view args, std::optional<script::HostAnswer> answer, script::HostCall* seen = nullptr) {
  auto [tx, rx] = async::channel<script::HostCall>();
  std::string out;
  // host_call blocks until its reply is answered or dropped, so it needs a thread besides the one
  // that answers. The thread writes out, which is read only after the join, so no lock is needed.
  std::thread script([&, tx = std::move(tx)]() mutable {
    out = script::engine::host_call(tx, "find", args, "call@qn-prelude.js:1:1\n@journey.js:5:3\n");
  });
  // try_recv returns at once whether or not a call is there, so this polls until the script thread
  // has queued its call. It would never end if host_call returned without sending one, so the
  // helper fits only an open channel.
  std::optional<script::HostCall> call;
  while (!(call = rx.try_recv())) std::this_thread::yield();
  // Copied before the answer is sent and the call is reset. The reply stays with the original
  // call, so seen serves only for looking at the op, arguments and line.
  if (seen) {
    seen->op = call->op;
    seen->args = call->args;
    seen->line = call->line;
  }
  if (answer) (void)call->reply.send(std::move(*answer));
  // This has to come before the join. While the call is alive its reply sender is too, so in the
  // unanswered case host_call would go on waiting and the join would never return.
  call.reset();  // an unanswered reply is dropped here
  script.join();
  return out;
}

TEST(EngineHostCall, AnswersAsJsonText) {
  script::HostCall seen;
  EXPECT_EQ(call_once(R"([{"role":"button","name":"Go"},null])", script::HostAnswer::value(json{{"x", 1}}), &seen),
            R"({"ok":{"x":1}})");
  EXPECT_EQ(seen.op, "find");
  EXPECT_EQ(seen.line, 5u);
  ASSERT_EQ(seen.args.size(), 2u);
  EXPECT_EQ(seen.args[0].dump(), R"({"name":"Go","role":"button"})");  // members in byte order
  EXPECT_TRUE(seen.args[1].is_null());

  // A null value and no value stay distinct in the text: the first has an ok member holding null,
  // the second has no member at all. This is what lets a script see null for one and undefined for
  // the other.
  EXPECT_EQ(call_once("[]", script::HostAnswer::value(nullptr)), R"({"ok":null})");
  EXPECT_EQ(call_once("[]", script::HostAnswer::nothing()), "{}");
  EXPECT_EQ(call_once("[]", script::HostAnswer::error("no element matches \"#x\"")), R"({"err":"no element matches \"#x\""})");
}

TEST(EngineHostCall, ArgumentsThatAreNoJsonListBecomeEmpty) {
  // The texts cover nothing at all, cut-off JSON, and valid JSON that is an object, a number or
  // null. None of them holds the call back: it is still sent, with an empty argument list, and
  // answered as usual.
  for (std::string_view text : {"", "{", "{\"a\":1}", "1", "[1,", "null"}) {
    script::HostCall seen;
    call_once(text, script::HostAnswer::value(nullptr), &seen);
    EXPECT_TRUE(seen.args.empty()) << text;
  }
}

TEST(EngineHostCall, DroppedReplyOrClosedChannelMeansTheRunHasEnded) {
  // With no answer given, call_once destroys the received call, and host_call turns the lost reply
  // into an error text instead of waiting on.
  EXPECT_EQ(call_once("[]", std::nullopt), R"({"err":"the run has ended"})");

  auto [tx, rx] = async::channel<script::HostCall>();
  // Closed before the call is made, so host_call returns without waiting and can run on the test's
  // own thread, with nobody serving the channel.
  rx.close();
  EXPECT_EQ(script::engine::host_call(tx, "step", "[\"a\"]", ""), R"({"err":"the run has ended"})");
  EXPECT_EQ(rx.try_recv().has_value(), false);  // the call was dropped, not queued
}

TEST(EngineHostCall, InvalidUtf8InAnAnswerIsReplaced) {
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, written EF BF BD, and the text around
  // it is kept, so the script still gets a readable error.
  EXPECT_EQ(call_once("[]", script::HostAnswer::error("bad \xff byte")), "{\"err\":\"bad \xEF\xBF\xBD byte\"}");
}

// --- the prelude ------------------------------------------------------------

TEST(EnginePrelude, EmptyScriptsSucceedWithoutCalls) {
  for (const char* script : {"", "// only a comment\n/* and another */", "\n\n"}) {
    Ran r = run_ok(script);
    EXPECT_TRUE(r.calls.empty());
    // The serving loop sets this when recv yields no call, so it shows that the channel ended with
    // the script although nothing was ever sent over it.
    EXPECT_TRUE(r.channel_ended);
  }
}

TEST(EnginePrelude, ArgumentsOfAppMembers) {
  struct Case {
    const char* script;
    // The op and arguments of each call in the order the script makes them. An empty list means
    // that the script must make no call.
    std::vector<std::pair<std::string, Args>> calls;
  };
  // Optional arguments left out arrive as null, so click('#go') sends two arguments. Values are
  // converted to what the member takes: step(12) sends "12", clickAt('3', 4.5) sends 3 and 4.5.
  // NaN and Infinity have no JSON form and become null. For fill, an object with a string secret
  // is passed on with that member alone; any other object is turned into text. The literal
  // "a\xEF\xBF\xBD" "b" is split because b is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"app.assert(true); app.assert(1, 'x')", {}},
      {"app.assert(false)", {{"assert", {nullptr}}}},
      {"app.assert(0, 5)", {{"assert", {"5"}}}},
      {"app.find()", {{"find", {nullptr}}}},
      {"app.click('#go')", {{"click", {"#go", nullptr}}}},
      {"app.click({ role: 'button', name: 'Go' }, { timeout: 5 })",
       {{"click", {json{{"name", "Go"}, {"role", "button"}}, json{{"timeout", 5}}}}}},
      {"app.fill('#user', app.secret('pw'))", {{"secret", {"pw"}}, {"fill", {"#user", json{{"secret", "pw"}}}}}},
      {"app.fill('#user', undefined); app.fill('#user', null); app.fill('#n', 42)",
       {{"fill", {"#user", ""}}, {"fill", {"#user", ""}}, {"fill", {"#n", "42"}}}},
      {"app.fill('#a', { secret: 'x', extra: 1 }); app.fill('#b', { secret: 3 })",
       {{"fill", {"#a", json{{"secret", "x"}}}}, {"fill", {"#b", "[object Object]"}}}},
      {"app.typeText(app.secret('otp'))", {{"secret", {"otp"}}, {"typeText", {json{{"secret", "otp"}}}}}},
      {"app.step(12); app.press('Enter'); app.navigate('https://x.test/')",
       {{"step", {"12"}}, {"press", {"Enter"}}, {"navigate", {"https://x.test/"}}}},
      {"app.clickAt('3', 4.5); app.wait(NaN); app.wait(Infinity)",
       {{"clickAt", {3, 4.5}}, {"wait", {nullptr}}, {"wait", {nullptr}}}},
      {"app.drag('#a'); app.waitFor('#b'); app.clear(); app.readText('#c')",
       {{"drag", {"#a", nullptr}}, {"waitFor", {"#b", nullptr}}, {"clear", {nullptr}}, {"readText", {"#c"}}}},
      {"app.snapshot(); app.screenshot(); app.screenshot('after login')",
       {{"snapshot", {}}, {"screenshot", {nullptr}}, {"screenshot", {"after login"}}}},
      {"app.click({ css: '#a', gone: undefined })", {{"click", {json{{"css", "#a"}}, nullptr}}}},
      // Lone surrogates in script strings reach the step loop as U+FFFD; the
      // other arguments of the call are kept, and a proper pair stays whole.
      {R"(print('a\udc00b'); app.step('x\ud800'); app.fill('#q\ud800', 'v\udfff'))",
       {{"print", {"a\xEF\xBF\xBD" "b"}},
        {"step", {"x\xEF\xBF\xBD"}},
        {"fill", {"#q\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}}},
      {R"(app.click({ css: '#\ud83d\ude00', name: '\ude00\ud83d' }, { timeout: 5 }))",
       {{"click", {json{{"css", "#\xF0\x9F\x98\x80"}, {"name", "\xEF\xBF\xBD\xEF\xBF\xBD"}}, json{{"timeout", 5}}}}}},
  };
  for (const auto& c : cases) {
    Ran r = run_ok(c.script);
    // Fatal, because the loop below indexes both lists. It ends the whole test, so the cases after
    // a mismatch are not tried.
    ASSERT_EQ(r.calls.size(), c.calls.size()) << c.script;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(r.calls[i].op, c.calls[i].first) << c.script;
      // Both sides are compared as JSON arrays, where numbers compare by value: an expected 3
      // matches whether the call carried an integer or a floating-point 3.
      EXPECT_EQ(json(r.calls[i].args), json(c.calls[i].second)) << c.script;
    }
  }
}

TEST(EnginePrelude, LinesOfCallsAreTheScriptLines) {
  Ran r = run_ok(
      "app.step('a');\n"
      "function helper() {\n"
      "  app.click('#x');\n"
      "}\n"
      "helper();\n"
      "\n"
      "console.log('done')");
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0].line, 1u);
  EXPECT_EQ(r.calls[1].line, 3u);  // inside a function: the line of the call to app
  EXPECT_EQ(r.calls[2].line, 7u);
}

TEST(EnginePrelude, PrintAndConsoleLog) {
  Ran r = run_ok(
      "print('a', 1, { b: 2 }, undefined);\n"
      "console.log();\n"
      "console.log(null, true, [1, 'x'], 'two words');\n"
      "const cyclic = {}; cyclic.self = cyclic;\n"
      "print(cyclic, 10n, function f() {}, Symbol('s'));\n");
  // Strings are printed bare and plain objects and arrays as JSON, joined by single spaces; no
  // arguments give an empty text, which is still a call. The cyclic object and the BigInt, which
  // JSON.stringify refuses, appear in their String form, as do the function and the symbol.
  EXPECT_THAT(printed(r), ::testing::ElementsAre(R"(a 1 {"b":2} undefined)", "", R"(null true [1,"x"] two words)",
                                                 "[object Object] 10 function f() {} Symbol(s)"));
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls[0].args.size(), 1u);  // one text argument
}

TEST(EnginePrelude, AnswersReachTheScript) {
  // The two special selectors must be tested before the general find. Every click gets an error
  // here, and whatever is not listed, such as print and step, gets null. The lambda captures
  // nothing and is used for all three runs of this test.
  auto serve = [](const SeenCall& c, script::HostCallReceiver&) -> std::optional<script::HostAnswer> {
    if (c.op == "find" && c.args.at(0) == "#null") return script::HostAnswer::value(nullptr);
    if (c.op == "find" && c.args.at(0) == "#none") return script::HostAnswer::nothing();
    if (c.op == "find") return script::HostAnswer::value(json{{"tag", "button"}, {"text", "Go"}});
    if (c.op == "readText") return script::HostAnswer::value("Total: 12 €");
    if (c.op == "click") return script::HostAnswer::error("no element matches { css: \"#missing\" }");
    return script::HostAnswer::value(nullptr);
  };
  Ran r = run_with_host(
      "print(app.find('#null') === null, app.find('#none') === undefined);\n"
      "const el = app.find('#go'); print(el.tag, el.text);\n"
      "print(app.readText('#total'));\n"
      "print(app.step('s') === undefined, app.click('#ok') === undefined);\n",
      [&](const SeenCall& c, script::HostCallReceiver& rx) {
        // Taken before serve, which would answer this click with an error. The value 7 must not
        // show up in the script: click returns undefined whatever the answer holds.
        if (c.op == "click" && c.args.at(0) == "#ok") return std::optional<script::HostAnswer>(script::HostAnswer::value(7));
        return serve(c, rx);
      });
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  EXPECT_THAT(printed(r), ::testing::ElementsAre("true true", "button Go", "Total: 12 €", "true true"));

  // An error answer is thrown as an Error: caught, or the script's error with the call's line.
  r = run_with_host("try { app.click('#missing') } catch (e) { print(e instanceof Error, e.message) }", serve);
  EXPECT_THAT(printed(r), ::testing::ElementsAre("true no element matches { css: \"#missing\" }"));
  r = run_with_host("app.step('a');\n\napp.click('#missing');\nprint('not reached');", serve);
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error(), (script::ScriptError{"no element matches { css: \"#missing\" }", 3}));
}

TEST(EnginePrelude, TheRunHasEndedWhenTheStepLoopStops) {
  // The step loop drops the second call unanswered, then closes the channel.
  int served = 0;
  Ran r = run_with_host(
      "app.step('one');\n"
      "try { app.step('two') } catch (e) { print('caught: ' + e.message) }\n"
      "app.step('three');\n",
      [&](const SeenCall&, script::HostCallReceiver& rx) -> std::optional<script::HostAnswer> {
        // The count needs no lock: calls are served one after another, and run_with_host returns
        // only when the serving loop is done.
        ++served;
        if (served == 1) return script::HostAnswer::value(nullptr);
        if (served == 2) return std::nullopt;  // dropped
        rx.close();                            // "print" is answered, then nothing more is taken
        return script::HostAnswer::value(nullptr);
      });
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error(), (script::ScriptError{"the run has ended", 3}));
  EXPECT_THAT(printed(r), ::testing::ElementsAre("caught: the run has ended"));
  // Closing from within serve also ends the loop: once nothing is left to take, recv yields no
  // call, just as it does when the script has finished.
  EXPECT_TRUE(r.channel_ended);
}

TEST(EnginePrelude, GlobalsAreFixed) {
  // This script is not strict, so the assignments and the delete fail silently and the script runs
  // on to print what is left. That console.log still prints after being assigned 6 is itself part
  // of the check.
  Ran r = run_ok(
      "print(typeof __qn, typeof globalThis.__qn, Object.keys(app).length, Object.isFrozen(app),\n"
      "      Object.isFrozen(console), Object.keys(console).join());\n"
      "app = 1; print = 2; console = 3; app.step = 4; app.extra = 5; console.log = 6; delete app.find;\n"
      "console.log(typeof app.step, app.extra, typeof print, typeof app.find);\n"
      "print(Object.keys(app).join());\n"
      "print(Object.getOwnPropertyNames(globalThis).filter(n => ['app', 'print', 'console'].includes(n)).sort().join());\n");
  // A new member of app changes two of these texts, the count 17 and the list of names. The list
  // is in the order in which the members were defined, so reordering them changes it as well.
  EXPECT_THAT(printed(r),
              ::testing::ElementsAre("undefined undefined 17 true true log", "function undefined function function",
                                     "step,find,waitFor,click,fill,clear,press,typeText,readText,drag,clickAt,assert,"
                                     "snapshot,screenshot,wait,navigate,secret",
                                     "app,console,print"));

  // In strict code the same assignments throw a TypeError.
  for (const char* assignment : {"app = 1", "print = 2", "console = 3", "app.step = 4", "console.log = 6"}) {
    script::ScriptError e = run_error(std::string("'use strict';\n") + assignment + ";");
    EXPECT_THAT(e.message, ::testing::StartsWith("TypeError: ")) << assignment;
    EXPECT_EQ(e.line, 2u) << assignment;
  }
}

TEST(EnginePrelude, ReplacedBuiltInsDoNotChangeTheCalls) {
  // After this every ordinary object inherits an err member. An answer such as {"ok":null} would
  // look like an error if err were merely read from it, and forged JSON functions would change
  // what is sent and received if they were looked up at call time.
  Ran r = run_ok(
      "JSON.stringify = () => '[\"forged\"]'; JSON.parse = () => ({ ok: 'forged' });\n"
      "Object.prototype.err = 'polluted';\n"
      "app.click('#real'); print(String(app.find('#x')));\n");
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(json(r.calls[0].args), json(Args{"#real", nullptr}));
  EXPECT_THAT(printed(r), ::testing::ElementsAre("null"));
}

// --- thrown values ------------------------------------------------------------

TEST(EngineScriptError, ThrownValues) {
  struct Case {
    const char* script;
    // The line is empty for thrown values that are not errors, since they bring no stack.
    script::ScriptError error;
  };
  // The name goes in front of the message unless it is "Error", empty or not a string. The line
  // comes from the stack; lineNumber is used when the stack names no journey.js line, and -1
  // counts as none. A number is an int only if it fits 32 bits: 4 / 2 does, while -0 and 2 ** 40
  // are floats. Functions usable with new are constructors, arrow functions are not. An object
  // that merely inherits from Error.prototype, or a proxy around an error, is not taken for an
  // error.
  const Case cases[] = {
      {"\nthrow new Error('x')", {"x", 2}},
      {"throw new TypeError('x')", {"TypeError: x", 1}},
      {"null.f()", {"TypeError: null has no properties", 1}},
      {"\n\nundefinedName + 1", {"ReferenceError: undefinedName is not defined", 3}},
      {"throw new RangeError()", {"RangeError: ", 1}},
      {"throw new Error('')", {"", 1}},
      {"const e = new TypeError('m'); e.name = ''; throw e", {"m", 1}},
      {"const e = new Error('m'); e.name = 'Custom'; throw e", {"Custom: m", 1}},
      {"const e = new Error('m'); e.name = 5; throw e", {"m", 1}},
      {"class Oops extends Error { constructor(m) { super(m); this.name = 'Oops' } }\nthrow new Oops('bad')",
       {"Oops: bad", 1}},  // the stack is taken in the constructor, on line 1
      {"function inner() { throw new Error('deep') }\nfunction outer() { inner() }\nouter()", {"deep", 1}},
      {"const e = new Error('m'); e.stack = 'f@other.js:4:1'; e.lineNumber = 9; throw e", {"m", 9}},
      {"const e = new Error('m'); e.stack = undefined; e.lineNumber = -1; throw e", {"m", std::nullopt}},
      {"const e = new Error(); e.message = { toString() { return 'obj' } }; throw e", {"obj", 1}},
      {"throw 'plain text'", {"plain text", std::nullopt}},
      {"throw ''", {"", std::nullopt}},
      {"throw 1", {"uncaught int", std::nullopt}},
      {"throw -7", {"uncaught int", std::nullopt}},
      {"throw 4 / 2", {"uncaught int", std::nullopt}},
      {"throw 1.5", {"uncaught float", std::nullopt}},
      {"throw -0", {"uncaught float", std::nullopt}},
      {"throw 2 ** 40", {"uncaught float", std::nullopt}},
      {"throw NaN", {"uncaught float", std::nullopt}},
      {"throw true", {"uncaught bool", std::nullopt}},
      {"throw null", {"uncaught null", std::nullopt}},
      {"throw undefined", {"uncaught undefined", std::nullopt}},
      {"throw Symbol('s')", {"uncaught symbol", std::nullopt}},
      {"throw 10n", {"uncaught big_int", std::nullopt}},
      {"throw {}", {"uncaught object", std::nullopt}},
      {"throw { message: 'looks like an error' }", {"uncaught object", std::nullopt}},
      {"throw Object.create(Error.prototype)", {"uncaught object", std::nullopt}},
      {"throw [1, 2]", {"uncaught array", std::nullopt}},
      {"throw function f() {}", {"uncaught constructor", std::nullopt}},
      {"throw () => 1", {"uncaught function", std::nullopt}},
      {"throw class C {}", {"uncaught constructor", std::nullopt}},
      {"throw Promise.resolve(1)", {"uncaught promise", std::nullopt}},
      {"throw new Proxy({}, {})", {"uncaught proxy", std::nullopt}},
      {"throw new Proxy(new Error('x'), {})", {"uncaught proxy", std::nullopt}},
      {"throw new Date(0)", {"uncaught object", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_error(c.script), c.error) << c.script;
}

TEST(EngineScriptError, GettersOfAnErrorMayThrow) {
  script::ScriptError e = run_error(
      "const e = new Error('x');\n"
      "Object.defineProperty(e, 'message', { get() { throw new Error('no') } });\n"
      "Object.defineProperty(e, 'name', { get() { throw 1 } });\n"
      "throw e");
  // An exception from a getter does not replace the error being reported: the message becomes
  // empty, the name is left out, and the line, which depends on neither, is still that of new
  // Error.
  EXPECT_EQ(e, (script::ScriptError{"", 1}));
}

TEST(EngineScriptError, SyntaxErrorsOfTheScript) {
  // The whole text is parsed before any of it runs, so the valid first line does not matter; the
  // line reported is where parsing failed.
  script::ScriptError e = run_error("app.step('a');\nlet = = 2;");
  EXPECT_THAT(e.message, ::testing::StartsWith("SyntaxError: "));
  EXPECT_EQ(e.line, 2u);
}

// --- compile only --------------------------------------------------------------

TEST(EngineCompile, CompilesWithoutRunning) {
  // Nothing runs: no app is needed and the infinite loop never starts.
  EXPECT_TRUE(script::engine::compile_only("app.step('a'); while (true) {}").has_value());
  EXPECT_TRUE(script::engine::compile_only("").has_value());
  EXPECT_TRUE(script::engine::compile_only("with (Math) { print(PI) }").has_value());  // non-strict code

  struct Case {
    const char* script;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"let x = ;", 1},
      {"app.step('a');\n\nfunction (", 3},
      {"const a = 1;\nconst a = 2;", 2},
      {"'unterminated", 1},
      {"\n\n\n)", 4},
      {"return 5", 1},
      {"await app.click('x')", 1},
      {"import x from 'y'", 1},
  };
  for (const auto& c : cases) {
    auto r = script::engine::compile_only(c.script);
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_THAT(r.error().message, ::testing::StartsWith("SyntaxError: ")) << c.script;
    EXPECT_EQ(r.error().line, c.line) << c.script;
  }
}

TEST(EngineCompile, ContextIsReusableAndInputIsTakenWhole) {
  auto context = script::engine::Context::create();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_TRUE(script::engine::compile_script(*context, "let a = 1;").has_value());
  EXPECT_FALSE(script::engine::compile_script(*context, "let a = ;").has_value());
  // Not a redeclaration of the first a: compiling does not run the script, so no global a exists.
  // It also shows that the failed compile before it left the context usable.
  EXPECT_TRUE(script::engine::compile_script(*context, "let a = 2;").has_value());

  // Invalid UTF-8 is read as U+FFFD inside a string; a NUL byte is part of the text.
  EXPECT_TRUE(script::engine::compile_script(*context, "let s = '\xff\xfe';").has_value());
  // The length is given because the constructor would otherwise stop at the NUL: 10 characters,
  // the NUL and 10 more make 21. Cut at the NUL the text would be the valid "let a = 1;", so only
  // an engine that reads it whole reports an error.
  auto nul = script::engine::compile_script(*context, std::string("let a = 1;\0 let b = ;", 21));
  EXPECT_FALSE(nul.has_value());
}

TEST(EngineCompile, OneContextPerThread) {
  {
    // The inner scope decides when this context is destroyed: it must be alive for both refusals
    // below and gone before the last check.
    auto first = script::engine::Context::create();
    ASSERT_TRUE(first.has_value());
    auto second = script::engine::Context::create();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), (script::ScriptError{"this thread already has an engine context", std::nullopt}));
    auto [tx, rx] = async::channel<script::HostCall>();
    // run_script needs a context of its own on the calling thread, so it is refused here as well.
    // It reports that as an ordinary script error, with "script engine: " in front of the same
    // text.
    auto ran = script::engine::run_script("1", tx, run::RunControl::create(Duration::from_secs(5)));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "script engine: this thread already has an engine context");
  }
  EXPECT_TRUE(script::engine::Context::create().has_value());  // free again once the first is gone
}

TEST(EngineCompile, DeepNestingIsAnErrorNotACrash) {
  // The brackets are balanced, so the source is valid JavaScript and only its depth of 200000 can
  // make it fail. The parser has to notice this before the thread's stack runs out, and reports it
  // with the same text as runaway recursion in a running script.
  auto r = script::engine::compile_only("x = " + std::string(200000, '[') + std::string(200000, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, script::engine::kTooMuchRecursionText);
}

}  // namespace
}  // namespace qn
