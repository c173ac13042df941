// Prints, from Go's own unicode, unicode/utf8 and strconv packages, the
// generated C++ files of quillet/gotext (tests/oracles/regen-unicode runs it):
//
//	go run tests/oracles/unicode_tables.go tables   > quillet/gotext/unicode_tables.inc
//	go run tests/oracles/unicode_tables.go expected > quillet/gotext/go_expected.inc
//
// "tables" walks every code point and writes the classes as sorted ranges;
// "expected" writes the rows that the tests compare the C++ functions with.
package main

import (
	"bytes"
	"fmt"
	"hash/fnv"
	"os"
	"runtime"
	"strconv"
	"strings"
	"unicode"
	"unicode/utf8"
)

type class struct {
	name string // C++ name of the range table
	bit  string // C++ name of the Latin-1 class bit
	is   func(rune) bool
}

var classes = []class{
	{"kLetterRanges", "kClassLetter", unicode.IsLetter},
	{"kDigitRanges", "kClassDigit", unicode.IsDigit},
	{"kSpaceRanges", "kClassSpace", unicode.IsSpace},
	{"kPrintRanges", "kClassPrint", unicode.IsPrint},
}

func header(w *bytes.Buffer, mode string) {
	// The release without its patch number: go1.19.8 -> Go 1.19.
	release := strings.Join(strings.SplitN(strings.TrimPrefix(runtime.Version(), "go"), ".", 3)[:2], ".")
	fmt.Fprintf(w, "// Generated with Go %s (Unicode %s) by tests/oracles/regen-unicode:\n",
		release, unicode.Version)
	fmt.Fprintf(w, "//   go run tests/oracles/unicode_tables.go %s\n// Do not edit.\n", mode)
	fmt.Fprintf(w, "// clang-format off\n")
}

func tables(w *bytes.Buffer) {
	header(w, "tables")
	fmt.Fprintf(w, "constexpr char kGoUnicodeVersion[] = %q;\n\n", unicode.Version)
	fmt.Fprintf(w, "const uint8_t kLatin1Classes[256] = {\n")
	for r := rune(0); r < 256; r++ {
		var bits []string
		for _, c := range classes {
			if c.is(r) {
				bits = append(bits, c.bit)
			}
		}
		val := "0"
		if len(bits) > 0 {
			val = bits[0]
			for _, b := range bits[1:] {
				val += " | " + b
			}
		}
		fmt.Fprintf(w, "    /* %02X */ %s,\n", r, val)
	}
	fmt.Fprintf(w, "};\n")
	for _, c := range classes {
		var ranges [][2]rune
		for r := rune(0); r <= unicode.MaxRune; r++ {
			if !c.is(r) {
				continue
			}
			if n := len(ranges); n > 0 && ranges[n-1][1] == r-1 {
				ranges[n-1][1] = r
			} else {
				ranges = append(ranges, [2]rune{r, r})
			}
		}
		fmt.Fprintf(w, "\nconstexpr RuneRange %s[] = {\n", c.name)
		for i, rg := range ranges {
			if i%4 == 0 {
				fmt.Fprintf(w, "    ")
			}
			fmt.Fprintf(w, "{0x%04X, 0x%04X},", rg[0], rg[1])
			if i%4 == 3 || i == len(ranges)-1 {
				fmt.Fprintf(w, "\n")
			} else {
				fmt.Fprintf(w, " ")
			}
		}
		fmt.Fprintf(w, "};\n")
	}
}

// cpp writes b as a C++ string literal; bytes outside printable ASCII become
// three-digit octal escapes, which never run into the next character.
func cpp(b string) string {
	var out bytes.Buffer
	out.WriteByte('"')
	for i := 0; i < len(b); i++ {
		c := b[i]
		switch {
		case c == '"' || c == '\\':
			out.WriteByte('\\')
			out.WriteByte(c)
		case c >= 0x20 && c < 0x7F && c != '?':
			out.WriteByte(c)
		default:
			fmt.Fprintf(&out, "\\%03o", c)
		}
	}
	out.WriteByte('"')
	return out.String()
}

// encode writes r in UTF-8's bit pattern even where utf8.EncodeRune would
// refuse it (surrogates), so that tests see the bytes a broken encoder makes.
func encode(r rune) string {
	if r >= 0xD800 && r <= 0xDFFF {
		return string([]byte{0xE0 | byte(r>>12), 0x80 | byte(r>>6)&0x3F, 0x80 | byte(r)&0x3F})
	}
	return string(r)
}

var runes = []rune{
	0x00, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1B, 0x1F, ' ', '"', '\'', '0', '9', 'A', 'Z',
	'\\', '_', '`', 'a', 'z', '~', 0x7F, 0x80, 0x85, 0x9F, 0xA0, 0xA1, 0xAA, 0xAD, 0xB2, 0xB5,
	0xBA, 0xBF, 0xC0, 0xD7, 0xDF, 0xF7, 0xFF, 0x100, 0x2C1, 0x2C2, 0x345, 0x378, 0x37A, 0x660,
	0x669, 0x6DD, 0x6F0, 0x860, 0x870, 0x8BE, 0x966, 0x1680, 0x180E, 0x2000, 0x200B, 0x200D,
	0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x2070, 0x2160, 0x3000, 0x3007, 0x4E00, 0xD7FF,
	0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xF8FF, 0xFDD0, 0xFDFF, 0xFEFF, 0xFF10, 0xFFFC,
	0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1D7CE, 0x1E290, 0x1F600, 0x1FBF0, 0x1FBFA, 0x20000,
	0x2A6DD, 0x2A6DE, 0x30000, 0x3134A, 0x31350, 0xE0001, 0xE0100, 0xF0000, 0x10FFFD, 0x10FFFF,
	0x110000, 0x7FFFFFFF,
}

var inputs = []string{
	"", "abc", "\"\\'`", "\a\b\f\n\r\t\v", "\x00\x01\x1f\x7f", "\u0080\u009f", "\u00a0\u00ad\u00e9",
	"\u2060", "\u0378", "\u0870", "\ufdff", "\ufeff", "\ufeffx", "\u2028", "\ufffd", "\uffff",
	"日本語", "\U0001F600", "\U000e0001", "\U0010ffff", "a\tb", "a`b", "a\x7fb", "\xff", "\x80",
	"\xbf", "\xc0\x80", "\xc1\xbf", "\xc2", "\xc3\x28", "\xe0\x80\x80", "\xe0\x9f\xbf",
	"\xe0\xa0\x80", "\xe2\x81", "a\xe2\x81", "\xed\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
	"\xee\x80\x80", "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98",
	"\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80",
	"\xfe\xff", "x\xe2\x81\xa0y\xcc", "\x80\x80\x80\x80\x80", "\xf0\x80\x80\x80\x80", "a\xc3",
	"\xe6\x97\xa5\x80", "\x80\xe6\x97\xa5",
}

func b(v bool) string {
	if v {
		return "true"
	}
	return "false"
}

// hash is FNV-1a, 64 bits, as the tests compute it.
func hash(s []byte) string {
	h := fnv.New64a()
	h.Write(s)
	return fmt.Sprintf("0x%016XULL", h.Sum64())
}

func expected(w *bytes.Buffer) {
	header(w, "expected")
	fmt.Fprintf(w, "// {rune, IsLetter, IsDigit, IsSpace, IsPrint, QuoteRune, QuoteRuneToASCII}\n")
	fmt.Fprintf(w, "constexpr GoRuneRow kGoRuneRows[] = {\n")
	for _, r := range runes {
		fmt.Fprintf(w, "    {0x%04X, %s, %s, %s, %s, %s, %s},\n", r, b(unicode.IsLetter(r)),
			b(unicode.IsDigit(r)), b(unicode.IsSpace(r)), b(unicode.IsPrint(r)),
			cpp(strconv.QuoteRune(r)), cpp(strconv.QuoteRuneToASCII(r)))
	}
	fmt.Fprintf(w, "};\n\n")
	// The texts are string_view literals ("..."sv): some hold NUL bytes.
	fmt.Fprintf(w, "// {text, first rune and width, last rune and width, rune count, Quote,\n")
	fmt.Fprintf(w, "//  QuoteToASCII, CanBackquote}\n")
	fmt.Fprintf(w, "constexpr GoTextRow kGoTextRows[] = {\n")
	for _, in := range inputs {
		r, n := utf8.DecodeRuneInString(in)
		lr, ln := utf8.DecodeLastRuneInString(in)
		fmt.Fprintf(w, "    {%ssv, 0x%04X, %d, 0x%04X, %d, %d, %s, %s, %s},\n", cpp(in), r, n, lr, ln,
			utf8.RuneCountInString(in), cpp(strconv.Quote(in)), cpp(strconv.QuoteToASCII(in)),
			b(strconv.CanBackquote(in)))
	}
	fmt.Fprintf(w, "};\n\n")
	// Every code point of a plane, in order, surrogates written as encode
	// does: the FNV-1a hashes of its class bytes (bit 0 letter, 1 digit,
	// 2 space, 3 print, one byte per code point), of Quote and of
	// QuoteToASCII.
	fmt.Fprintf(w, "// {plane, hash of classes, hash of Quote, hash of QuoteToASCII}\n")
	fmt.Fprintf(w, "constexpr GoPlaneRow kGoPlaneRows[] = {\n")
	for plane := rune(0); plane <= 0x10; plane++ {
		var cls, text []byte
		for r := plane << 16; r < (plane+1)<<16; r++ {
			var c byte
			for i, k := range classes {
				if k.is(r) {
					c |= 1 << i
				}
			}
			cls = append(cls, c)
			text = append(text, encode(r)...)
		}
		fmt.Fprintf(w, "    {0x%X, %s, %s, %s},\n", plane, hash(cls),
			hash([]byte(strconv.Quote(string(text)))), hash([]byte(strconv.QuoteToASCII(string(text)))))
	}
	fmt.Fprintf(w, "};\n")
}

func main() {
	var w bytes.Buffer
	switch {
	case len(os.Args) == 2 && os.Args[1] == "tables":
		tables(&w)
	case len(os.Args) == 2 && os.Args[1] == "expected":
		expected(&w)
	default:
		fmt.Fprintln(os.Stderr, "usage: go run unicode_tables.go tables|expected")
		os.Exit(2)
	}
	os.Stdout.Write(w.Bytes())
}
