// Connect, the poll, the receiver and the identification replies.
#include <gtest/gtest.h>

#include "main_form/texts.h"
#include "tests/support/form_harness.h"

namespace tarnwick::testing {
namespace {

// Connect is expected to send exactly this once the port is open, both the first time and after a
// lost connection.
const ByteArray identify_frame{0x06, 0xAA, 0x6E, 0xD2, 0x00, 0x7B};

// Used after a pressed Disconnect and after a lost port, so that both ways out must leave the
// window in the same state. The context tells in a failure message which one it was.
void expect_disconnected_look(const TForm1& form, const std::string& context) {
  EXPECT_EQ(form.Button_connect.Caption, texts::connect) << context;
  EXPECT_TRUE(form.ComboBox_com.Enabled) << context;
  EXPECT_TRUE(form.ComboBox_baud.Enabled) << context;
  EXPECT_EQ(form.Label_info.Caption, texts::disconnected) << context;
  EXPECT_FALSE(form.connected) << context;
  EXPECT_FALSE(form.programming) << context;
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
  EXPECT_EQ(window.line->opened_path, "fake:COM1");
  EXPECT_EQ(window.line->opened_rate, 115200u);
  // Compares the whole list of writes, so a second frame or a split one would fail as well.
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
  EXPECT_EQ(form.Button_connect.Caption, texts::disconnect);
  EXPECT_FALSE(form.ComboBox_com.Enabled);
  EXPECT_FALSE(form.ComboBox_baud.Enabled);
  EXPECT_EQ(form.Label_info.Caption, texts::connecting);
  EXPECT_TRUE(form.connected);
  EXPECT_TRUE(form.Timer1.Enabled);
  // An open port is not enough to choose a file: the button stays off until the device has said
  // which bootloader it runs.
  EXPECT_FALSE(form.Button_open.Enabled);
}

TEST(Connect, IdentificationRepliesShowTheBootloaderKind) {
  struct Case {
    std::uint8_t code;
    std::string_view kind;
  };
  for (const Case& c : {Case{protocol::boot_plain, texts::plain_bootloader},
                        Case{protocol::boot_encrypted, texts::encrypted_bootloader}}) {
    FormHarness window;
    window.connect();
    // Set beforehand so that the reply can be seen to clear it: a file loaded earlier does not
    // count for a newly identified device.
    window.form.file_ready = true;
    window.answer(c.code);
    EXPECT_EQ(window.form.Label_code.Caption, c.kind);
    EXPECT_EQ(window.form.Label_info.Caption, texts::choose_firmware);
    EXPECT_TRUE(window.form.Button_open.Enabled);
    EXPECT_FALSE(window.form.file_ready);
    EXPECT_TRUE(window.form.rx_data.empty()) << "a dispatched reply is not kept";
  }
}

TEST(Connect, PressedAgainDisconnects) {
  FormHarness window;
  window.identify_as_plain();
  // The progress and the programming flag imitate a transfer under way, since a reset of values
  // that were already at rest would show nothing.
  window.form.ProgressBar1.Position = 40;
  window.form.programming = true;
  window.form.Button_connectClick();
  expect_disconnected_look(window.form, "after disconnect");
  EXPECT_FALSE(window.form.com_port->Connected());
  EXPECT_EQ(window.line->closes, 1);
}

TEST(Connect, ABusyPortLeavesTheWindowAsItWas) {
  FormHarness window;
  // The fake line turns the open down, and the window must then look as if Connect had not been
  // pressed, apart from the message.
  window.line->refuse_open = true;
  window.connect();
  EXPECT_EQ(window.form.Label_info.Caption, texts::port_busy);
  EXPECT_EQ(window.form.Button_connect.Caption, texts::connect);
  EXPECT_TRUE(window.form.ComboBox_com.Enabled);
  EXPECT_FALSE(window.form.Timer1.Enabled);
  EXPECT_FALSE(window.form.connected);
  EXPECT_TRUE(window.take_writes().empty());
}

TEST(Connect, ARateThatIsNotAnIntegerIsReportedAndChangesNothingElse) {
  // Digits alone are not enough: "99999999999" does not fit in 32 bits. "0x4B00" would be 19200 in
  // hexadecimal, but only decimal text is accepted.
  for (const std::string rate : {"", "abc", "19200x", "99999999999", "1 9200", "0x4B00"}) {
    FormHarness window;
    // The leftover caption and the running timer show that Connect clears both before it converts
    // the rate, so they change even though the click ends in an exception.
    window.form.Label_code.Caption = "left over";
    window.form.Timer1.Enabled = true;
    window.form.ComboBox_com.Text = "COM7";
    window.form.ComboBox_baud.Text = rate;
    try {
      window.form.Button_connectClick();
      ADD_FAILURE() << "no error for '" << rate << "'";
    } catch (const EConvertError& error) {
      // The message has to quote the rejected text.
      EXPECT_NE(std::string(error.what()).find("'" + rate + "'"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(window.form.Timer1.Enabled) << rate;
    EXPECT_EQ(window.form.Label_code.Caption, "") << rate;
    // The port name is taken over before the conversion and the rate is not, so the object keeps
    // its default of 9600 and nothing is opened.
    EXPECT_EQ(window.form.com_port->Port(), "COM7") << rate;
    EXPECT_EQ(window.form.com_port->BaudRate(), 9600u) << rate;
    EXPECT_FALSE(window.form.connected) << rate;
    EXPECT_EQ(window.line->opens, 0) << rate;
  }
}

TEST(Connect, RateTextsThatAreIntegers) {
  // Spaces around the number and a leading plus are allowed, unlike the space inside "1 9200"
  // above. 250000 is not among the listed rates, so a typed rate is not checked against that list.
  for (const auto& [text, rate] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"19200", 19200u}, {" 9600 ", 9600u}, {"+300", 300u}, {"250000", 250000u}}) {
    FormHarness window;
    window.connect("COM1", text);
    EXPECT_EQ(window.line->opened_rate, rate) << text;
  }
}

TEST(Connect, WithNoPortListedATypedPortIsStillTried) {
  FormHarness window(TStrings{});
  // With an empty list the form starts without a port object; Connect has to make one before it
  // can use it.
  ASSERT_EQ(window.form.com_port, nullptr);
  window.connect("/dev/pts/7", "19200");
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_TRUE(window.form.connected);
  EXPECT_EQ(window.line->opened_path, "fake:/dev/pts/7");
}

TEST(Connect, WithNoPortListedEmptyBoxesGiveAHintNotAnError) {
  FormHarness window(TStrings{});
  EXPECT_NO_THROW(window.form.Button_connectClick());
  // The port is asked for first and the rate only once a port is there, one hint a click. With a
  // port listed, an empty rate is a conversion error instead.
  EXPECT_EQ(window.form.Label_reason.Caption, texts::choose_port);
  window.form.ComboBox_com.Text = "/dev/pts/7";
  EXPECT_NO_THROW(window.form.Button_connectClick());
  EXPECT_EQ(window.form.Label_reason.Caption, texts::choose_rate);
  EXPECT_FALSE(window.form.connected);
  // Two clicks, yet one port object: the second click uses the one that is there, and neither
  // opens it.
  EXPECT_EQ(window.ports_made, 1);
  EXPECT_EQ(window.line->opens, 0);
}

TEST(Connect, LettersInTheRateBoxAreStillAConversionError) {
  FormHarness window(TStrings{"COM1"});
  window.form.ComboBox_baud.Text = "fast";
  EXPECT_THROW(window.form.Button_connectClick(), EConvertError);
  EXPECT_FALSE(window.form.connected);
}

TEST(Connect, AFailedOpenNamesTheReasonUnderTheBusyText) {
  FormHarness window(TStrings{"COM1"});
  window.line->refuse_open = true;
  window.form.Button_connectClick();
  EXPECT_EQ(window.form.Label_info.Caption, texts::port_busy);
  // The text for the kind of error, a full-width colon, and then the backend's own message, which
  // is "busy" for the fake line.
  EXPECT_EQ(window.form.Label_reason.Caption, std::string(texts::port_in_use) + "：busy");
  EXPECT_EQ(window.form.Label_reason.Hint, window.form.Label_reason.Caption);
  window.line->refuse_open = false;
  window.form.Button_connectClick();
  EXPECT_TRUE(window.form.connected);
  EXPECT_EQ(window.form.Label_reason.Caption, "") << "a successful Connect clears the old reason";
}

TEST(PortLost, TheWindowShowsItDisconnectedAndConnectOpensAgain) {
  FormHarness window;
  window.identify_as_plain();
  window.line->hung_up = true;
  // One tick of the poll is enough to notice the loss and reset the window; the user does nothing.
  window.form.Timer1Timer();
  EXPECT_FALSE(window.form.com_port->Connected());
  expect_disconnected_look(window.form, "after the hang-up");

  window.line->hung_up = false;
  // Drops the frames of the first connection, so that the check below sees only what the new one
  // sent.
  window.take_writes();
  window.form.Button_connectClick();
  EXPECT_TRUE(window.form.connected);
  EXPECT_EQ(window.line->opens, 2);
  EXPECT_EQ(window.take_writes(), std::vector<ByteArray>{identify_frame});
}

TEST(Poll, AssemblesAReplyOverTwoTicksAndDispatchesItInTheSecond) {
  FormHarness window;
  window.connect();
  window.line->queue({0x06, 0x55, 0xF2});
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, "");
  // The first three bytes of the reply are kept between ticks. The other three complete the six,
  // and the count returns to 0 once the reply is dispatched.
  EXPECT_EQ(window.form.rx_count, 3);
  window.line->queue({0x4B, 0x00, 0x23});
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
  EXPECT_EQ(window.form.rx_count, 0);
}

TEST(Poll, CountsOnlyTheBytesTheReadDelivered) {
  FormHarness window;
  window.connect();
  // At two bytes a read, the six-byte reply takes three reads. Counting the bytes asked for
  // instead of those delivered would treat bytes that never came as part of the reply.
  window.line->deliver_at_most = 2;
  window.line->queue(device_reply(protocol::boot_plain));
  for (int tick = 0; tick < 3; ++tick) window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
}

TEST(Poll, StalledReplyIsDroppedOnThe501stIdleTickAndTheNextReplyUnderstood) {
  FormHarness window;
  window.connect();
  window.line->queue({0x06, 0x55});
  // This tick takes in the two bytes, so the idle ticks are counted from the next one: 500 of them
  // keep the partial reply and one more drops it.
  window.form.Timer1Timer();
  for (int tick = 0; tick < 500; ++tick) window.form.Timer1Timer();
  EXPECT_EQ(window.form.rx_count, 2);
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.rx_count, 0);
  EXPECT_TRUE(window.form.rx_data.empty());
  // Were the two old bytes still there, they would stand in front of this reply and it would not
  // be recognised.
  window.answer(protocol::boot_plain);
  EXPECT_EQ(window.form.Label_code.Caption, texts::plain_bootloader);
}

TEST(Dispatch, IgnoresWrongMarkersAndTransferRepliesWithoutAnImage) {
  FormHarness window;
  window.connect();
  ByteArray wrong_marker{0x06, 0x56, 0xF2, 0x4B, 0x00, 0x00};
  // The checksum covers the first five bytes and is computed again for the altered frame, so the
  // 0x56 in place of 0x55 is the only thing wrong with it.
  wrong_marker.back() = protocol::checksum(std::span(wrong_marker).first(5));
  window.line->queue(wrong_marker);
  window.form.Timer1Timer();
  EXPECT_EQ(window.form.Label_code.Caption, "");
  EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);

  // Removes the identify frame that Connect sent; anything found after the loop is then an answer
  // to one of the replies.
  window.take_writes();
  // Codes that belong to a running transfer. With no image loaded they must neither be answered
  // nor change the window.
  for (std::uint8_t code : {protocol::size_rejected, protocol::block_ok, protocol::data_request, protocol::done}) {
    window.answer(code);
  }
  EXPECT_TRUE(window.take_writes().empty());
  EXPECT_EQ(window.form.Label_info.Caption, texts::connecting);
  EXPECT_FALSE(window.form.Button_open.Enabled);
}

}  // namespace
}  // namespace tarnwick::testing
