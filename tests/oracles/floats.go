// Prints, from Go's own strconv, the expectations of gotext's float
// formatter (tests/oracles/regen-floats runs it):
//
//	go run tests/oracles/floats.go > quillet/gotext/go_floats.inc
//
// Rows for chosen values (powers of ten from 1e-8 to 1e23 and their
// neighbours, the 2^53 and 2^63 edges, the extremes, zeros and the special
// values), each in every format and several precisions; then, per format
// and precision, the FNV-1a hash of the texts of a stream of generated
// doubles (splitmix64 from seed 1: raw bit patterns, and decimals of up to
// 17 digits from 1e-28 to 1e25), which the test rebuilds.
package main

import (
	"bytes"
	"fmt"
	"hash/fnv"
	"math"
	"os"
	"runtime"
	"strconv"
	"strings"
)

var formats = []byte{'e', 'E', 'f', 'g', 'G'}
var precs = []int{-1, 0, 1, 3, 6, 17, 25}

const generated = 20000

func chosen() []float64 {
	var vs []float64
	for e := -8; e <= 23; e++ {
		p := math.Pow(10, float64(e))
		vs = append(vs, p, 1.5*p, 1.2345678901234567*p, math.Nextafter(p, 0), math.Nextafter(p, math.Inf(1)), -p)
	}
	vs = append(vs, 12345678901234567000.0, 99999999999999999999.0, 123456789012345678.0,
		1<<53-1, 1<<53, 1<<53+2, 1<<63, 1<<64, 0.1, 0.2, 0.3, 2.5, 0.5, 1.0/3, 2.0/3,
		math.MaxFloat64, math.SmallestNonzeroFloat64, 2.2250738585072014e-308, 1e100, 1e-100,
		1e300, 1e-300, 0, math.Copysign(0, -1), math.NaN(), math.Inf(1), math.Inf(-1))
	return vs
}

type splitmix struct{ s uint64 }

func (m *splitmix) next() uint64 {
	m.s += 0x9e3779b97f4a7c15
	z := m.s
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
	z = (z ^ (z >> 27)) * 0x94d049bb133111eb
	return z ^ (z >> 31)
}

// The generated doubles: even ones are raw bit patterns (NaNs and
// infinities skipped by drawing again), odd ones D * 10^E for a draw D mod
// 10^17 and E = (a second draw mod 37) - 28.
func stream() []float64 {
	m := splitmix{1}
	var vs []float64
	for len(vs) < generated {
		if len(vs)%2 == 0 {
			f := math.Float64frombits(m.next())
			if math.IsNaN(f) || math.IsInf(f, 0) {
				continue
			}
			vs = append(vs, f)
		} else {
			// A decimal of up to 17 digits times a power of ten, read
			// back (correctly rounded on both sides, unlike math.Pow).
			digits := m.next() % 100000000000000000
			exp := int(m.next()%37) - 12 - 16
			f, _ := strconv.ParseFloat(fmt.Sprintf("%de%d", digits, exp), 64)
			vs = append(vs, f)
		}
	}
	return vs
}

func main() {
	var w bytes.Buffer
	release := strings.Join(strings.SplitN(strings.TrimPrefix(runtime.Version(), "go"), ".", 3)[:2], ".")
	fmt.Fprintf(&w, "// Generated with Go %s by tests/oracles/regen-floats:\n", release)
	fmt.Fprintf(&w, "//   go run tests/oracles/floats.go\n// Do not edit.\n// clang-format off\n")
	fmt.Fprintf(&w, "// {bits of the double, format, precision, strconv.FormatFloat(f, format, precision, 64)}\n")
	fmt.Fprintf(&w, "const GoFloatRow kGoFloatRows[] = {\n")
	for _, f := range chosen() {
		for _, c := range formats {
			for _, p := range precs {
				fmt.Fprintf(&w, "    {0x%016xull, '%c', %d, %q},\n", math.Float64bits(f), c, p,
					strconv.FormatFloat(f, c, p, 64))
			}
		}
	}
	fmt.Fprintf(&w, "};\n\n")
	fmt.Fprintf(&w, "constexpr size_t kGoFloatStreamSize = %d;\n", generated)
	fmt.Fprintf(&w, "// {format, precision, FNV-1a of the texts of the stream, each followed by a newline}\n")
	fmt.Fprintf(&w, "const GoFloatHashRow kGoFloatHashes[] = {\n")
	vs := stream()
	for _, c := range formats {
		for _, p := range precs {
			h := fnv.New64a()
			for _, f := range vs {
				h.Write([]byte(strconv.FormatFloat(f, c, p, 64) + "\n"))
			}
			fmt.Fprintf(&w, "    {'%c', %d, 0x%016xull},\n", c, p, h.Sum64())
		}
	}
	fmt.Fprintf(&w, "};\n")
	os.Stdout.Write(w.Bytes())
}
