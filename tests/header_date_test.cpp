// The header line's date: its pattern item by item, and what the messages say.
#include "libquon/src/header_date.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using libquon::DateTime;

TEST(header_date, reads_the_date_line_by_its_pattern) {
  using libquon::DateTime;
  const quon_test::HeaderDateCase cases[] = {
      {"date Wed Jun 12 03:14:15 pm 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 12:00:00 am 2024", DateTime{2024, 6, 12, 0, 0, 0}},
      {"date Wed Jun 12 12:00:00 pm 2024", DateTime{2024, 6, 12, 12, 0, 0}},
      {"date Wed Jun 12 11:59:59 AM 2024", DateTime{2024, 6, 12, 11, 59, 59}},
      {"date wED jUN 12 1:2:3 Pm 2024", DateTime{2024, 6, 12, 13, 2, 3}},
      {"date Sat Jun  1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Sat Jun 01 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Sat Jun 1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"  \t date   Sat  Jun   1   03:14:15   pm   2024 \n ", DateTime{2024, 6, 1, 15, 14, 15}},
      {"\xE2\x80\x83" "date Sat Jun 1 03:14:15 pm 2024\xC2\xA0", DateTime{2024, 6, 1, 15, 14, 15}},
      {"\n\ndate Sat Jun 1 03:14:15 pm 2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"dateSatJun1 03:14:15pm2024", DateTime{2024, 6, 1, 15, 14, 15}},
      {"date Wed Dec 31 11:59:60 pm 2008", DateTime{2008, 12, 31, 23, 59, 60}},
      {"date Thu Feb 29 01:00:00 am 2024", DateTime{2024, 2, 29, 1, 0, 0}},
      {"date Mon Jan 1 01:00:00 am +0002024", DateTime{2024, 1, 1, 1, 0, 0}},
      {"date Thu Jun 12 03:14:15 pm 2024", std::nullopt},  // weekday disagrees
      {"date Thu Feb 29 01:00:00 am 2023", std::nullopt},  // no such day
      {"date Wed Jun 12 03:14:15.5 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 UTC", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 20245", std::nullopt},
      {"date Wed Jun 12 13:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 00:14:15 am 2024", std::nullopt},
      {"date Wed Jun 12 03:60:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:61 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 2024", std::nullopt},
      {"date Wednesday Jun 12 03:14:15 pm 2024", std::nullopt},
      {"Date Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"\xEF\xBB\xBF" "date Wed Jun 12 03:14:15 pm 2024", std::nullopt},  // a byte-order mark is no white space
      {"date Wed Jun 12 03:14:15 pm +99999", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024\nbase dec", std::nullopt},
      {"", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 \xFF", std::nullopt},
  };
  quon_test::expect_header_dates(cases);
}

TEST(header_date, follows_each_pattern_item) {
  const quon_test::HeaderDateCase cases[] = {
      // Blanks of the pattern: any run of white space, Unicode's included, or none.
      {"date\xE3\x80\x80Wed\xC2\x85Jun\xC2\xA0" "12\v03:14:15\xE2\x80\xA8pm\xE2\x80\x83" "2024",
       DateTime{2024, 6, 12, 15, 14, 15}},
      {"dateWedJun12 03:14:15pm2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date Wed Jun\xE2\x80\x8B 12 03:14:15 pm 2024", std::nullopt},  // a zero-width space is no white space
      // Optional white space inside the numbers, but none before a colon.
      {"date Wed Jun 12 03: 14: 5 pm 2024", DateTime{2024, 6, 12, 15, 14, 5}},
      {"date Wed Jun 12 3:4:5 pm 2024", DateTime{2024, 6, 12, 15, 4, 5}},
      {"date Wed Jun 12 03 :14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14 :15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15: pm 2024", std::nullopt},
      {"date Wed Jun 12 03-14-15 pm 2024", std::nullopt},
      {"date Wed Jun 012 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 003:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:014:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:015 pm 2024", std::nullopt},
      {"date Wed Jun \xD9\xA1\xD9\xA2 03:14:15 pm 2024", std::nullopt},
      // Names: three English letters in any case.
      {"date WED JUN 12 03:14:15 PM 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date wed jun 12 03:14:15 pM 2024", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date Wed June 12 03:14:15 pm 2024", std::nullopt},
      {"date We Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 p.m. 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 p m 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 am", std::nullopt},
      {"DATE Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date: Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      // Day and month agree with the calendar, and the weekday with the date.
      {"date Tue Feb 29 01:00:00 am 2000", DateTime{2000, 2, 29, 1, 0, 0}},
      {"date Thu Feb 29 01:00:00 am 1900", std::nullopt},
      {"date Thu Apr 31 01:00:00 am 2024", std::nullopt},
      {"date Wed Jun 0 01:00:00 am 2024", std::nullopt},
      {"date Wed Jun 32 01:00:00 am 2024", std::nullopt},
      {"date Sat Dec 31 11:59:60 pm 2016", DateTime{2016, 12, 31, 23, 59, 60}},
      {"date Sat Dec 31 11:60:00 pm 2016", std::nullopt},
      // am and pm.
      {"date Wed Jun 12 12:30:00 am 2024", DateTime{2024, 6, 12, 0, 30, 0}},
      {"date Wed Jun 12 12:30:00 pm 2024", DateTime{2024, 6, 12, 12, 30, 0}},
      {"date Wed Jun 12 01:30:00 pm 2024", DateTime{2024, 6, 12, 13, 30, 0}},
      {"date Wed Jun 12 11:30:00 pm 2024", DateTime{2024, 6, 12, 23, 30, 0}},
      {"date Wed Jun 12 11:30:00 am 2024", DateTime{2024, 6, 12, 11, 30, 0}},
      {"date Wed Jun 12 0:30:00 am 2024", std::nullopt},
      {"date Wed Jun 12 13:30:00 am 2024", std::nullopt},
      // Years: one to four digits, or a sign and any number of digits.
      {"date Wed Jun 12 03:14:15 pm 24", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 0024", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 00024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm +00024", DateTime{24, 6, 12, 15, 14, 15}},
      {"date Sat Jan 1 01:00:00 am 0", DateTime{0, 1, 1, 1, 0, 0}},
      {"date Sat Jan 1 01:00:00 am -0", DateTime{0, 1, 1, 1, 0, 0}},
      {"date Fri Dec 31 01:00:00 am -1", DateTime{-1, 12, 31, 1, 0, 0}},
      {"date Fri Dec 31 01:00:00 am 9999", DateTime{9999, 12, 31, 1, 0, 0}},
      {"date Wed Jun 12 03:14:15 pm +", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm - 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024.", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 +0000", std::nullopt},
      // The whole trimmed text, trimmed of Unicode white space only.
      {"\xE2\x80\x83\t date Wed Jun 12 03:14:15 pm 2024\xE3\x80\x80\v\f", DateTime{2024, 6, 12, 15, 14, 15}},
      {"\xEF\xBB\xBF" "date Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024\xEF\xBB\xBF", std::nullopt},
      {"x date Wed Jun 12 03:14:15 pm 2024", std::nullopt},
      {"   ", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024\n\n", DateTime{2024, 6, 12, 15, 14, 15}},
      {"date Wed Jun 12 03:14:15 pm 2024\n1.0 1 256 Rx D 0", std::nullopt},
      {"date Wed Jun 12 03:14:15 pm 2024 \xC3", std::nullopt},
  };
  quon_test::expect_header_dates(cases);
}

}  // namespace
