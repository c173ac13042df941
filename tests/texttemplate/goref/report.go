package main

import (
	"fmt"
	"os"
	"strconv"
	"strings"
)

// report prints the first n divergences of a report written by the C++
// conformance test (TEXTTEMPLATE_DIVERGENCES): template, data, Go's result
// and the engine's.
func report(args []string) {
	f, err := os.Open(args[0])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer f.Close()
	n := 10
	if len(args) > 1 {
		n, _ = strconv.Atoi(args[1])
	}
	_, cases := readCases(f)
	show := func(s string) string {
		if lineSafe(s) && !strings.Contains(s, "\n") {
			return s
		}
		return strconv.Quote(s)
	}
	result := func(out, err string, hasErr bool) string {
		r := "out " + strconv.Quote(out)
		if hasErr {
			r += "  err " + show(err)
		}
		return r
	}
	for i, c := range cases {
		if i == n {
			fmt.Printf("... and %d more\n", len(cases)-n)
			break
		}
		fmt.Printf("--- %s\n  template: %s\n", c.name, show(c.tmpl))
		if c.hasData {
			fmt.Printf("  data:     %s\n", c.data)
		}
		if c.hasDelims {
			fmt.Printf("  delims:   %q %q\n", c.left, c.right)
		}
		fmt.Printf("  go:       %s\n  ours:     %s\n", result(c.out, c.err, c.hasErr),
			result(c.oursOut, c.oursErr, c.hasOursErr))
	}
}
