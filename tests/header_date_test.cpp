// The header line's date, read by its pattern "date %a %b %e %I:%M:%S %P %Y": one table per item.
#include "libquon/src/header_date.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using libquon::DateTime;

// One row of the tables below. The header text goes to the parser exactly as written, so its
// blanks and escaped bytes are part of what is tested.
struct Case {
  std::string_view header;
  std::optional<DateTime> want;  // nullopt: rejected
};

// Runs parse_header_date on each row and checks the expected-style result it returns; error()
// supplies the parser's own message when a row is wrongly rejected. ASSERT_TRUE returns from this
// helper, so the first wrongly rejected row ends its table and the rows after it go unchecked.
void expect_header_dates(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = libquon::parse_header_date(c.header);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      // A rejected row only checks that no date came back; the wording of the messages is compared
      // in the decode tests.
      EXPECT_FALSE(got.has_value());
    }
  }
}

// The first row separates the fields with escaped UTF-8 separators, each of which must count as
// white space. The second and third rows drop every blank around the names and "pm", and the date
// still reads. The last row shows that a character the parser does not count as white space breaks
// the match.
TEST(header_date, blanks_of_the_pattern_are_any_run_of_white_space_or_none) {
  const Case cases[] = {
      {"date\xE3\x80\x80Wed\xC2\x85Jun\xC2\xA0" "12\v03:14:15\xE2\x80\xA8pm\xE2\x80\x83" "2024",
       DateTime{2024, 6, 12, 15, 14, 15}},
      {"dateWedJun12 03:14:15pm2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"dateSatJun1 03:14:15pm2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Wed Jun\xE2\x80\x8B 12 03:14:15 pm 2024", std::nullopt},  // a zero-width space is no white space
  };
  expect_header_dates(cases);
}

// "1", "01" and the space-padded " 1" of %e all give day 1, and "3:4:5" gives 15:04:05. A third
// digit fails, even a leading zero, and so does a colon, dot or dash out of place. Escaped
// non-ASCII bytes in place of the day are refused.
TEST(header_date, numbers_have_one_or_two_digits_and_white_space_only_after_a_colon) {
  const Case cases[] = {
      {"date Sat Jun  1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Sat Jun 01 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Sat Jun 1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Wed Jun 12 03: 14: 5 pm 2024", DateTime{2024, 6, 12, 15, 14, 5}},
      {"date Wed Jun 12 3:4:5 pm 2024", DateTime{2024, 6, 12, 15, 4, 5}},
      {"date Wed Jun 12 03 :14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14 :15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15: pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15.5 pm 2024", std::nullopt},
      {"date Wed Jun 12 03-14-15 pm 2024", std::nullopt},
      {"date Wed Jun 012 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 003:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:014:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:015 pm 2024", std::nullopt},
      {"date Wed Jun \xD9\xA1\xD9\xA2 03:14:15 pm 2024", std::nullopt},
  };
  expect_header_dates(cases);
}

// The weekday, month and am/pm words read in any mix of cases. Full names, two-letter weekdays,
// dotted or split forms and a missing am/pm or year all fail. The leading word is stricter:
// "Date", "DATE" and "date:" are refused.
TEST(header_date, names_are_three_english_letters_in_any_case) {
  const Case cases[] = {
      {"date WED JUN 12 03:14:15 PM 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date wed jun 12 03:14:15 pM 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date wED jUN 12 1:2:3 Pm 2024", DateTime{2024, 6, 12, 13, 2, 3}},
      {"date Wednesday Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date Wed June 12 03:14:15 pm 2024", std::nullopt},
      {"date We Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 p.m. 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 p m 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 am", std::nullopt},
      {"Date Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"DATE Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date: Wed Jun 12 03:14:15 pm 2024", std::nullopt},
  };
  expect_header_dates(cases);
}

// The Feb 29 rows trace the Gregorian leap rule. 2024 divides by 4 and is accepted; 2023 does not
// and is refused. 2000 divides by 400 and is accepted; 1900 divides by 100 but not by 400 and is
// refused. Second 60 is accepted at 23:59, while minute 60 and second 61 are not.
TEST(header_date, the_day_agrees_with_the_calendar_and_the_weekday_with_the_date) {
  const Case cases[] = {
      {"date Thu Jun 12 03:14:15 pm 2024", std::nullopt},  // Jun 12 2024 is a Wednesday
      {"date Thu Feb 29 01:00:00 am 2024", DateTime{2024, 2, 29, 1, 0, 0}},
      {"date Thu Feb 29 01:00:00 am 2023", std::nullopt},  // no such day
      {"date Tue Feb 29 01:00:00 am 2000", DateTime{2000, 2, 29, 1, 0, 0}},
      {"date Thu Feb 29 01:00:00 am 1900", std::nullopt},
      {"date Thu Apr 31 01:00:00 am 2024", std::nullopt},
      {"date Wed Jun 0 01:00:00 am 2024", std::nullopt},
      {"date Wed Jun 32 01:00:00 am 2024", std::nullopt},
      // A leap second, but no minute or second past it.
      {"date Wed Dec 31 11:59:60 pm 2008", DateTime{2008, 12, 31, 23, 59, 60}},
      {"date Sat Dec 31 11:59:60 pm 2016", DateTime{2016, 12, 31, 23, 59, 60}},
      {"date Sat Dec 31 11:60:00 pm 2016", std::nullopt},
      {"date Wed Jun 12 03:60:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:61 pm 2024", std::nullopt},
  };
  expect_header_dates(cases);
}

// Hour 12 opens each half, so 12 am gives 0 and 12:30 pm gives 12:30. Hours 1 to 11 gain 12 after
// noon: 03 pm is 15 and 11 pm is 23. Hour 0, written "0" or "00", and hour 13 are refused.
TEST(header_date, am_and_pm_turn_the_twelve_hours_into_twenty_four) {
  const Case cases[] = {
      {"date Wed Jun 12 03:14:15 pm 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 12:00:00 am 2024", DateTime{2024, 6, 12, 0, 0, 0}},
      {"date Wed Jun 12 12:30:00 am 2024", DateTime{2024, 6, 12, 0, 30, 0}},
      {"date Wed Jun 12 12:00:00 pm 2024", DateTime{2024, 6, 12, 12, 0, 0}},
      {"date Wed Jun 12 12:30:00 pm 2024", DateTime{2024, 6, 12, 12, 30, 0}},
      {"date Wed Jun 12 01:30:00 pm 2024", DateTime{2024, 6, 12, 13, 30, 0}},
      {"date Wed Jun 12 11:30:00 pm 2024", DateTime{2024, 6, 12, 23, 30, 0}},
      {"date Wed Jun 12 11:30:00 am 2024", DateTime{2024, 6, 12, 11, 30, 0}},
      {"date Wed Jun 12 11:59:59 AM 2024", DateTime{2024, 6, 12, 11, 59, 59}},
      {"date Wed Jun 12 0:30:00 am 2024", std::nullopt},
      {"date Wed Jun 12 00:14:15 am 2024", std::nullopt},
      {"date Wed Jun 12 13:30:00 am 2024", std::nullopt},
      {"date Wed Jun 12 13:14:15 pm 2024", std::nullopt},
  };
  expect_header_dates(cases);
}

// "0024" reads as 24, while "00024" and "20245" fail. "+00024" gives 24 and "+0002024" gives 2024,
// yet "+99999" still fails on its value. The weekday check runs on through year 0 without a gap:
// Jan 1 of year 0 is a Saturday and Dec 31 of year -1 the Friday before it.
TEST(header_date, years_have_one_to_four_digits_or_a_sign_and_any_number_of_digits) {
  const Case cases[] = {
      {"date Wed Jun 12 03:14:15 pm 24", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 0024", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 00024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 20245", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm +00024", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Mon Jan 1 01:00:00 am +0002024", DateTime{2024, 1, 1, 1, 0, 0}},
      {"date Sat Jan 1 01:00:00 am 0", DateTime{0, 1, 1, 1, 0, 0}},
      {"date Sat Jan 1 01:00:00 am -0", DateTime{0, 1, 1, 1, 0, 0}},
      {"date Fri Dec 31 01:00:00 am -1", DateTime{-1, 12, 31, 1, 0, 0}},
      {"date Fri Dec 31 01:00:00 am 9999", DateTime{9999, 12, 31, 1, 0, 0}},
      {"date Wed Jun 12 03:14:15 pm +99999", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm +", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm - 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024.", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 +0000", std::nullopt},
  };
  expect_header_dates(cases);
}

// Blanks and newlines at either end are trimmed before matching, and the pattern must then cover
// all that is left. A leading word, a zone, a second line or a stray invalid byte after the year
// fails. So do an empty text and an all-blank one.
TEST(header_date, the_pattern_covers_the_whole_text_trimmed_of_unicode_white_space_only) {
  const Case cases[] = {
      {"  \t date   Sat  Jun   1   03:14:15   pm   2024 \n ", DateTime{2024, 6, 1, 15, 14, 15}},
      {"\xE2\x80\x83" "date Sat Jun 1 03:14:15 pm 2024\xC2\xA0", DateTime{2024, 6, 1, 15, 14, 15}},
      {"\xE2\x80\x83\t date Wed Jun 12 03:14:15 pm 2024\xE3\x80\x80\v\f", DateTime{2024, 6, 12, 15, 14, 15}},
      {"\n\ndate Sat Jun 1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 2024\n\n", DateTime{2024, 6, 12, 15, 14, 15}},
      {"\xEF\xBB\xBF" "date Wed Jun 12 03:14:15 pm 2024", std::nullopt},  // a byte-order mark is no white space
      {"date Wed Jun 12 03:14:15 pm 2024\xEF\xBB\xBF", std::nullopt},
      {"x date Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 UTC", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024\nbase dec", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 \xFF", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 \xC3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  expect_header_dates(cases);
}

}  // namespace
