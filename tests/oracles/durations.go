// Prints the C++ table rows of quillet/util/duration_test.cpp from Go's own
// time.ParseDuration and Duration.String:
//   go run tests/oracles/durations.go
package main

import (
	"fmt"
	"strconv"
	"time"
)

var inputs = []string{
	"0", "5s", "30s", "1478s", "-5s", "+5s", "-0", "+0", "5.0s", "5.6s", "5.s", ".5s",
	"1.0s", "1.00s", "1.004s", "1.0040s", "100.00100s", "10ns", "11us", "12µs", "12μs",
	"13ms", "14s", "15m", "16h", "3h30m", "10.5s4m", "-2m3.4s", "1h2m3s4ms5us6ns",
	"39h9m14.425s", "52763797000ns", "0.3333333333333333333h", "9007199254740993ns",
	"9223372036854775807ns", "9223372036.854775807s", "-9223372036854775808ns",
	"0.100000000000000000000h", "0.830103483285477580700h", "2562047h47m16.854775807s",
	"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "\x85\x85", "\xffff", "1\"s",
	"9223372036854775810ns", "9223372036854775808ns", "-9223372036854775809ns",
	"9223372036854776us", "3000000h", "9223372036854775.808us", "9223372036854ms775us808ns",
	"1.5h", "250ms", "0.5us", "1000000000ns", "59.999999999s", "-1ns",
}

func main() {
	for _, in := range inputs {
		d, err := time.ParseDuration(in)
		if err != nil {
			fmt.Printf("      {%s, false, 0, %s},\n", strconv.Quote(in), strconv.Quote(err.Error()))
			continue
		}
		fmt.Printf("      {%s, true, %dLL, %s},\n", strconv.Quote(in), int64(d), strconv.Quote(d.String()))
	}
}
