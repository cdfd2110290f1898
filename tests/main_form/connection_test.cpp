// Connect, the poll, the receiver and the identification replies.
#include <gtest/gtest.h>

#include "main_form/texts.h"
#include "tests/support/form_harness.h"

namespace tarnwick::testing {
namespace {

// Runs the window against FakeLine, a serial line without hardware, and checks what the window
// shows and sends. A test prepares the fake with a refusal, a note or queued bytes, then presses
// Connect. What the line holds reaches the window when Timer1Timer or port_input runs, and the
// test then reads captions, enabled flags and the fake's counters. Label_info names the state and
// Label_reason the cause. Time is window.clock, which tests move by hand. take_writes empties the
// record of sent frames, so a later call returns just what was sent since.
const ByteArray identify_frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};

// Gathers the signs of a closed connection: both boxes unlocked, timer stopped, progress and
// bootloader kind cleared. Label_reason is not looked at, because after a lost line it holds the
// cause; a test that cares checks it itself. context tells the callers apart in a failure message,
// and EXPECT lets one run list several mismatches.
void expect_disconnected_look(const TForm1& form, const std::string& context) {
  EXPECT_EQ(form.Button_connect.Caption, texts::connect) << context;
  EXPECT_TRUE(form.ComboBox_com.Enabled) << context;
  EXPECT_TRUE(form.ComboBox_baud.Enabled) << context;
  EXPECT_EQ(form.Label_info.Caption, texts::disconnected) << context;
  EXPECT_FALSE(form.Button_open.Enabled) << context;
  EXPECT_FALSE(form.Button_prog.Enabled) << context;
  EXPECT_EQ(form.ProgressBar1.Position, 0) << context;
  EXPECT_FALSE(form.Timer1.Enabled) << context;
  EXPECT_EQ(form.Label_code.Caption, "") << context;
}

TEST(Connect, OpensThePortAndAsksTheDeviceWhoItIs) {
  FormHarness window;
  window.connect("COM1", "115200");
  const TForm1& form = window.form;
  // The harness forms the path by putting "fake:" before the port name, so this shows that the
  // window opens the translated path and not the bare name.
  EXPECT_EQ(window.line->opened_path, "fake:COM1");
  EXPECT_EQ(window.line->opened_rate, 115200u);
  // The whole list is compared, so a second frame or one extra byte fails as well.
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_EQ(form.Button_connect.Caption, texts::disconnect);
  EXPECT_FALSE(form.ComboBox_com.Enabled);
  EXPECT_FALSE(form.ComboBox_baud.Enabled);
  EXPECT_EQ(form.Label_info.Caption, texts::connecting);
  EXPECT_TRUE(window.line->open);
  EXPECT_TRUE(form.Timer1.Enabled);
  // An open port is not yet a known device: choosing a firmware stays blocked until a reply
  // identifies the bootloader.
  EXPECT_FALSE(form.Button_open.Enabled);
}

// A wrong port or rate, or a board not in its bootloader, answers nothing:
// Connect keeps asking, says so after a while, and still takes a late answer.
TEST(Connect, KeepsAskingASilentDeviceAndSaysSoAfterThreeSeconds) {
  FormHarness window;
  window.connect();
  // Keeps the identify that Connect itself sent, so the count after the loop includes it.
  std::vector<ByteArray> writes = window.take_writes();
  // 3000 / 50 makes 60 ticks. At tick 59 the clock stands at 2950 ms and the text must still be
  // the connecting one; tick 60 reaches 3000 ms, and its text is checked after the loop.
  for (int tick = 1; tick <= 3000 / 50; ++tick) {
    // The clock moves before the tick and by the timer's own interval, so the handler sees the
    // time at which it would fire.
    window.clock += std::chrono::milliseconds(50);
    window.form.Timer1Timer();
    auto more = window.take_writes();
    writes.insert(writes.end(), more.begin(), more.end());
    if (tick < 3000 / 50) {
      EXPECT_EQ(window.form.Label_info.Caption, texts::connecting) << tick;
    }
  }
  // About every 250 ms, and nothing but identify.
  EXPECT_GE(writes.size(), 10u);
  // One frame at Connect and one per 250 ms give 1 + 3000 / 250 = 13 at most. The lower bound
  // leaves room for repeats that slip to a later tick.
  EXPECT_LE(writes.size(), 13u);
  for (const ByteArray& frame : writes) EXPECT_EQ(frame, identify_frame);
  EXPECT_EQ(window.form.Label_info.Caption, texts::device_silent);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::disconnect);
  // Silence is not a disconnect: the port stays in use and the button must remain usable, so that
  // the user can give up.
  EXPECT_TRUE(window.form.Button_connect.Enabled);

  window.answer(protocol::boot_plain);
  EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
  EXPECT_TRUE(window.form.Button_open.Enabled);
  // Answers to the identifies still on their way are not taken for new ones.
  window.clock += std::chrono::milliseconds(100);
  // This reply names the other kind, so a window that acted on it would change Label_code and fail
  // the next check.
  window.answer(protocol::boot_encrypted);
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
}

TEST(Connect, IdentificationRepliesShowTheBootloaderKind) {
  struct Case {
    std::uint8_t code;
    std::string_view kind;
  };
  for (const Case& c : {Case{protocol::boot_plain, texts::plain_bootloader},
                        Case{protocol::boot_encrypted, texts::encrypted_bootloader}}) {
    // A fresh window for each code, since one that has just been identified ignores a second
    // identification, as the end of the previous test shows.
    FormHarness window;
    window.connect();
    window.answer(c.code);
    EXPECT_EQ(window.form.Label_code.Caption, c.kind);
    EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
    EXPECT_TRUE(window.form.Button_open.Enabled);
    // Knowing the device unlocks the choice of a firmware; programming has to wait until there is
    // one.
    EXPECT_FALSE(window.form.Button_prog.Enabled);
  }
}

TEST(Connect, PressedAgainDisconnects) {
  FormHarness window;
  window.identify_as_plain();
  // A nonzero position, so that the zero expected by the helper proves a reset and not merely the
  // starting value.
  window.form.ProgressBar1.Position = 40;
  window.form.Button_connectClick();
  expect_disconnected_look(window.form, "after disconnect");
  EXPECT_FALSE(window.line->open);
  EXPECT_EQ(window.line->closes, 1);
}

TEST(Connect, ABusyPortLeavesTheWindowAsItWas) {
  FormHarness window;
  window.line->refuse_open = true;
  window.connect();
  EXPECT_EQ(window.form.Label_info.Caption, texts::port_busy);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
  EXPECT_TRUE(window.form.ComboBox_com.Enabled);
  // With the timer off nothing retries the port by itself; the user has to press Connect again.
  EXPECT_FALSE(window.form.Timer1.Enabled);
  EXPECT_TRUE(window.take_writes().empty());
}

TEST(Connect, ARateThatIsNotAnIntegerIsReportedAndChangesNothingElse) {
  // Near misses of a number: trailing letters, a space between digits, hex notation, and
  // 99999999999, which does not fit 32 bits. Spaces around the digits do pass, see
  // RateTextsThatAreIntegers.
  for (const std::string rate : {"", "abc", "19200x", "99999999999", "1 9200", "0x4B00"}) {
    FormHarness window;
    // The label and the timer get values that a closed window would not have. The checks after the
    // error then prove that the click resets both even though the rate cannot be converted.
    window.form.Label_code.Caption = "left over";
    window.form.Timer1.Enabled = true;
    window.form.ComboBox_com.Text = "COM7";
    window.form.ComboBox_baud.Text = rate;
    try {
      window.form.Button_connectClick();
      // Reached when the click did not throw. ADD_FAILURE records that without ending the test, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "no error for '" << rate << "'";
    } catch (const EConvertError& error) {
      // In the window's language, quoting what was typed.
      EXPECT_EQ(std::string(error.what()), "“" + rate + "”" + std::string(texts::not_an_integer));
    }
    EXPECT_FALSE(window.form.Timer1.Enabled) << rate;
    EXPECT_EQ(window.form.Label_code.Caption, "") << rate;
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect) << rate;
    EXPECT_EQ(window.line->opens, 0) << rate;
  }
}

// One rule for the rate in every face, typed or chosen: 50 to 4,000,000 baud.
TEST(Connect, ARateNoPortTakesIsRefusedBeforeThePortOpens) {
  // These are proper integers, so they pass the conversion and meet the range check. 49 and
  // 4000001 lie one step outside the two ends; 99999999 fits 32 bits, unlike the longer number in
  // the previous test.
  for (const std::string rate : {"0", "-9600", "49", "4000001", "99999999"}) {
    FormHarness window;
    window.form.ComboBox_com.Text = "COM7";
    window.form.ComboBox_baud.Text = rate;
    try {
      window.form.Button_connectClick();
      ADD_FAILURE() << "no error for '" << rate << "'";
    } catch (const EConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "“" + rate + "”" + std::string(texts::rate_out_of_range) + " 50 - 4000000");
    }
    EXPECT_EQ(window.line->opens, 0) << rate;
    EXPECT_EQ(window.form.Button_connect.Caption, texts::connect) << rate;
  }
  // The limits themselves are accepted. Together with 49 and 4000001 above, this pins both ends of
  // the range as inclusive.
  for (const std::string rate : {"50", "4000000"}) {
    FormHarness window;
    window.connect("COM1", rate);
    EXPECT_EQ(window.line->opens, 1) << rate;
  }
}

TEST(Connect, RateTextsThatAreIntegers) {
  // Outer spaces and a leading plus are tolerated. 250000 is not among the ten rates the box
  // offers, so a typed rate need not be a listed one.
  for (const auto& [text, rate] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"19200", 19200u}, {" 9600 ", 9600u}, {"+300", 300u}, {"250000", 250000u}}) {
    FormHarness window;
    window.connect("COM1", text);
    EXPECT_EQ(window.line->opened_rate, rate) << text;
  }
}

TEST(Connect, WithNoPortListedATypedPortIsStillTried) {
  FormHarness window(TStrings{});
  // With no port listed there is no port object yet, and the point of the test is that Connect
  // makes one for the typed name. window.line is therefore used after connect and not before.
  ASSERT_EQ(window.ports_made, 0);
  window.connect("/dev/pts/7", "19200");
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_TRUE(window.line->open);
  EXPECT_EQ(window.line->opened_path, "fake:/dev/pts/7");
}

TEST(Connect, WithNoPortListedEmptyBoxesGiveAHintNotAnError) {
  FormHarness window(TStrings{});
  // Both boxes are empty and the port is asked for first; once it is typed, the next click asks
  // for the rate. An empty rate raised EConvertError in the earlier test, so the hint belongs to a
  // window that found no port.
  EXPECT_NO_THROW(window.form.Button_connectClick());
  EXPECT_EQ(window.form.Label_reason.Caption, texts::choose_port);
  window.form.ComboBox_com.Text = "/dev/pts/7";
  EXPECT_NO_THROW(window.form.Button_connectClick());
  EXPECT_EQ(window.form.Label_reason.Caption, texts::choose_rate);
  // A port object has been made by now, yet the missing rate stops the click before anything is
  // opened.
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_EQ(window.line->opens, 0);
}

TEST(Connect, LettersInTheRateBoxAreStillAConversionError) {
  FormHarness window(TStrings{"COM1"});
  window.form.ComboBox_baud.Text = "fast";
  EXPECT_THROW(window.form.Button_connectClick(), EConvertError);
  EXPECT_EQ(window.line->opens, 0);
}

// What the port says of itself on Connect reaches the reason line and stays
// there: an adapter whose latency timer the host could not lower makes every
// block wait (the window says so once, with what to do), and a browser that
// granted the page one port opens it without its chooser (the user must still
// learn which port that was).
TEST(Connect, WhatThePortSaysOfItselfStaysOnTheReasonLine) {
  struct Case {
    const char* what;
    std::string_view label;
    // A plain function pointer is enough, because advise and pick capture nothing and so convert
    // to it.
    void (*tell)(FakeLine& line, const std::string& text);
    std::string text;
  };
  const auto advise = [](FakeLine& line, const std::string& text) { line.latency.advice = text; };
  const auto pick = [](FakeLine& line, const std::string& text) { line.picked_port = text; };
  const Case cases[] = {
      {"slow adapter", texts::slow_adapter, advise, "the timer holds every reply 16 ms; set it to 1 ms"},
      {"quick adapter", texts::slow_adapter, advise, ""},
      {"granted port", texts::granted_port, pick, "串口 #1"},
      {"port from the chooser", texts::granted_port, pick, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormHarness window;
    // Must come before connect, since opening the port is when the window picks up these notes.
    c.tell(*window.line, c.text);
    window.connect();
    // An empty text has to leave the line empty, without a bare label and colon. Otherwise the
    // caption is the label, a full-width colon and the text.
    EXPECT_EQ(window.form.Label_reason.Caption, c.text.empty() ? std::string() : std::string(c.label) + "：" + c.text);
    window.answer(protocol::boot_plain);
    // Compares emptiness on both sides: the reply changes Label_info, but it must neither wipe a
    // note nor make one appear.
    EXPECT_EQ(window.form.Label_reason.Caption.empty(), c.text.empty()) << "it stays in view";
  }
}

TEST(Connect, AFailedOpenNamesTheReasonUnderTheBusyText) {
  FormHarness window(TStrings{"COM1"});
  window.line->refuse_open = true;
  window.form.Button_connectClick();
  EXPECT_EQ(window.form.Label_info.Caption, texts::port_busy);
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::port_in_use) + "：busy");
  EXPECT_EQ(window.form.Label_reason.Hint, window.form.Label_reason.Caption);
  window.line->refuse_open = false;
  // The same window tries again, so a refused open must leave it able to connect.
  window.form.Button_connectClick();
  EXPECT_TRUE(window.line->open);
  EXPECT_EQ(window.form.Label_reason.Caption, "") << "a successful Connect clears the old reason";
}

// The port box is narrow: its tooltip gives the whole name and, where the
// system knows them, who made the adapter behind it.
TEST(PortBox, TheTooltipNamesTheWholePortAndTheAdapterBehindIt) {
  struct Case {
    const char* name;
    AdapterIdentity adapter;
    std::string hint;
  };
  // The adapter's fields follow the order of the tooltip lines: maker, product, serial number. An
  // empty field yields no line at all, so with just the product known the hint has two lines, port
  // and product.
  const std::vector<Case> cases = {
      {"a USB adapter",
       {"FTDI", "FT232R USB UART", "A50285BI"},
       "端口：/dev/ttyUSB10\n制造商：FTDI\n产品：FT232R USB UART\n序列号：A50285BI"},
      {"only a product", {"", "CP2102N USB to UART", ""}, "端口：/dev/ttyUSB10\n产品：CP2102N USB to UART"},
      {"nothing known (a pseudo-terminal)", {}, "端口：/dev/ttyUSB10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormHarness window;
    window.adapter = c.adapter;
    std::vector<std::string>& asked = window.adapters_asked;
    // Opening the window may already have asked about a port; after clearing, the count covers
    // only what follows.
    asked.clear();
    window.form.ComboBox_com.Text = "/dev/ttyUSB10";
    window.form.ComboBox_comMouseEnter();
    EXPECT_EQ(window.form.ComboBox_com.Hint, c.hint);
    // Asked on the pointer's entry and on Connect, never on a tick.
    window.connect("/dev/ttyUSB10");
    for (int tick = 0; tick < 5; ++tick) window.form.Timer1Timer();
    // One entry from the pointer and one from Connect. If ticks asked too, the five of them would
    // bring the list to seven.
    EXPECT_EQ(asked, (std::vector<std::string>{"/dev/ttyUSB10", "/dev/ttyUSB10"}));
    EXPECT_EQ(window.form.ComboBox_com.Hint, c.hint);
  }
  FormHarness empty(TStrings{});
  empty.form.ComboBox_comMouseEnter();
  EXPECT_EQ(empty.form.ComboBox_com.Hint, "") << "no port, no tooltip";
}

TEST(PortLost, TheWindowShowsItDisconnectedAndConnectOpensAgain) {
  FormHarness window;
  window.identify_as_plain();
  window.line->hung_up = true;
  // The hang-up is merely a flag in the fake; the window notices it on this tick and closes the
  // line itself.
  window.form.Timer1Timer();
  EXPECT_FALSE(window.line->open);
  expect_disconnected_look(window.form, "after the hang-up");
  // Said, with the system's reason, not a silent change to 断线.
  EXPECT_EQ(window.form.Label_reason.Caption.rfind(std::string(texts::line_lost) + "：", 0), 0u)
      << window.form.Label_reason.Caption;
  EXPECT_NE(window.form.Label_reason.Caption.find("hung up"), std::string::npos);

  window.line->hung_up = false;
  // Discards what the first connection sent, so the last check sees the identify of the second
  // Connect alone.
  window.take_writes();
  window.form.Button_connectClick();
  EXPECT_TRUE(window.line->open);
  EXPECT_EQ(window.line->opens, 2);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
}

// What Connect left on the reason line must not hide the loss of the line.
TEST(PortLost, TheLossReplacesWhatConnectLeftOnTheReasonLine) {
  struct Note {
    const char* name;
    void (*set)(FakeLine&);
  };
  for (const Note& note :
       {Note{"the picked port", [](FakeLine& line) { line.picked_port = "串口 #1"; }},
        Note{"the adapter's advice", [](FakeLine& line) { line.latency.advice = "set it to 1 ms"; }}}) {
    FormHarness window;
    note.set(*window.line);
    window.identify_as_plain();
    // Guards the test's premise: with no note on the line there would be nothing for the loss to
    // replace, and the checks below would prove little.
    ASSERT_FALSE(window.form.Label_reason.Caption.empty()) << note.name;
    window.line->hung_up = true;
    window.form.Timer1Timer();
    expect_disconnected_look(window.form, note.name);
    // An exact match, so no part of the old note may survive before or after the new reason.
    EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::line_lost) + "：hung up") << note.name;
  }
}

// A face that waits in the port itself (the Win32 window) asks
// wait_for_input between looks at its messages and runs port_input when it
// says so: a reply is then answered without a tick, a lost line is shown
// at once, and a quiet or closed port never has the face run port_input
// for nothing.
TEST(WaitForInput, SaysWhenPortInputHasSomethingToHandle) {
  using namespace std::chrono_literals;
  {
    FormHarness window;
    EXPECT_FALSE(window.form.wait_for_input(10ms)) << "not connected";
    window.connect();
    EXPECT_FALSE(window.form.wait_for_input(10ms)) << "nothing came";
    window.line->queue(device_reply(protocol::boot_plain));
    ASSERT_TRUE(window.form.wait_for_input(10ms));
    // Does here what a tick does in the other tests: it reads the waiting bytes and dispatches the
    // reply.
    window.form.port_input();
    EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
    // The answer must drop back to false once the bytes are consumed, or a face looping on it
    // would spin instead of waiting.
    EXPECT_FALSE(window.form.wait_for_input(10ms)) << "the reply was read";
    window.form.Button_connectClick();
    EXPECT_FALSE(window.form.wait_for_input(10ms)) << "disconnected";
  }
  FormHarness window;
  window.identify_as_plain();
  window.line->hung_up = true;
  // A hang-up brings no bytes but still has to count as input; otherwise a face that relies on
  // this call would go on showing a live connection.
  ASSERT_TRUE(window.form.wait_for_input(10ms)) << "the loss is for port_input to show";
  window.form.port_input();
  expect_disconnected_look(window.form, "after the hang-up");
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::line_lost) + "：hung up");
  // Handling the loss closed the port, so the same loss is not announced again.
  EXPECT_FALSE(window.form.wait_for_input(10ms));
}

TEST(Poll, AssemblesAReplyOverTwoTicksAndDispatchesItInTheSecond) {
  FormHarness window;
  window.connect();
  // The first three of the reply's six bytes. A serial read can end anywhere in a frame, so the
  // receiver has to keep them until the next tick brings the rest.
  window.line->queue({0x06, 0x55, 0xF2});
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, "");
  window.line->queue({0x4B, 0x00, 0x23});
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
}

TEST(Poll, CountsOnlyTheBytesTheReadDelivered) {
  FormHarness window;
  window.connect();
  // Six queued bytes at two per read need three ticks. A receiver that counted the size it asked
  // for, and not the size it got, would lose its place in the frame.
  window.line->deliver_at_most = 2;
  window.line->queue(device_reply(protocol::boot_plain));
  for (int tick = 0; tick < 3; ++tick) window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
}

// A reply that stops arriving halfway waits 500 ticks for the rest; the
// 501st drops it before it reads, and what comes next is understood on its
// own.
TEST(Poll, AHalfReplyIsDroppedOnThe501stIdleTick) {
  // The two values straddle the limit. After 499 idle ticks the next one is the 500th and
  // completes the reply; after 500 it is the 501st, which drops 06 55 and then reads F2 4B 00 23,
  // a tail without its beginning.
  for (const int idle_ticks : {499, 500}) {
    FormHarness window;
    window.connect();
    window.line->queue({0x06, 0x55});
    window.form.Timer1Timer();
    // window.clock stands still here, so the limit is counted in ticks and not in elapsed time. At
    // the timer's 50 ms interval 500 ticks make 25 seconds.
    for (int tick = 0; tick < idle_ticks; ++tick) window.form.Timer1Timer();
    window.line->queue({0xF2, 0x4B, 0x00, 0x23});
    window.form.Timer1Timer();
    const bool kept = window.form.Label_code.Caption == texts::plain_bootloader;
    EXPECT_EQ(kept, idle_ticks == 499) << idle_ticks;
    // In the 499 case the label is already right and another reply would prove nothing. In the
    // other case the leftover tail must not spoil the complete reply that follows.
    if (kept) continue;
    window.answer(protocol::boot_plain);
    EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader) << idle_ticks;
  }
}

// What a USB adapter delivers: replies batched into one read, stray bytes
// between them. Every whole reply counts, in order.
TEST(Poll, EveryWholeReplyInOneReadIsActedOnInOrder) {
  struct Case {
    const char* name;
    ByteArray arrives;
    std::string_view code;
  };
  const ByteArray plain = device_reply(protocol::boot_plain);
  const ByteArray encrypted = device_reply(protocol::boot_encrypted);
  // In the first row a receiver that stopped after one frame would show the plain kind. In the
  // last row the unknown code must be passed over without swallowing the valid reply behind it.
  const std::vector<Case> cases = {
      {"two replies, the last one counts", joined({plain, encrypted}), texts::encrypted_bootloader},
      {"a stray byte after the reply", joined({plain, {0x42}}), texts::plain_bootloader},
      {"a stray byte before the reply", joined({{0x42}, plain}), texts::plain_bootloader},
      {"an unknown reply before it", joined({device_reply(0x00), encrypted}), texts::encrypted_bootloader},
  };
  for (const Case& c : cases) {
    FormHarness window;
    window.connect();
    window.line->queue(c.arrives);
    window.form.Timer1Timer();
    EXPECT_EQ(window.form.Label_code.Caption, c.code) << c.name;
    EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware) << c.name;
  }
}

TEST(Dispatch, IgnoresWrongMarkersAndTransferRepliesWithoutAnImage) {
  FormHarness window;
  window.connect();
  ByteArray wrong_marker{0x06, 0x56, 0xF2, 0x4B, 0x00, 0x00};
  // The checksum covers the first five bytes and goes into the sixth. With it correct, the frame
  // can be refused only for its second byte, 0x56 where the valid replies have 0x55.
  wrong_marker.back() = protocol::checksum(std::span(wrong_marker).first(5));
  window.line->queue(wrong_marker);
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, "");
  EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);

  // Removes the identify sent by Connect, which would otherwise fail the emptiness check below.
  window.take_writes();
  // These codes belong to a running transfer. With no firmware loaded there is nothing to send, so
  // they must cause no write, no change of text and no unlocked button.
  for (std::uint8_t code : {protocol::size_rejected, protocol::block_ok, protocol::data_request, protocol::done}) {
    window.answer(code);
  }
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);
  EXPECT_FALSE(window.form.Button_open.Enabled);
}

}  // namespace
}  // namespace tarnwick::testing
