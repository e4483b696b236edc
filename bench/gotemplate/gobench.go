// The same template and data through Go's text/template: prints the rendered text with
// -render, else the mean nanoseconds per parse and per render. Run by run.sh; not part of the
// build.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"text/template"
	"time"
)

func conv(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if !strings.ContainsAny(x.String(), ".eE") {
			if i, err := x.Int64(); err == nil {
				return int(i)
			}
		}
		f, _ := x.Float64()
		return f
	case []interface{}:
		for i := range x {
			x[i] = conv(x[i])
		}
	case map[string]interface{}:
		for k := range x {
			x[k] = conv(x[k])
		}
	}
	return v
}

func main() {
	dir := os.Args[1]
	text, err := os.ReadFile(dir + "/template.tmpl")
	if err != nil {
		panic(err)
	}
	raw, err := os.ReadFile(dir + "/data.json")
	if err != nil {
		panic(err)
	}
	var data interface{}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	if err := d.Decode(&data); err != nil {
		panic(err)
	}
	data = conv(data)
	t := template.Must(template.New("bench").Parse(string(text)))
	if len(os.Args) > 2 && os.Args[2] == "-render" {
		if err := t.Execute(os.Stdout, data); err != nil {
			panic(err)
		}
		return
	}
	measure := func(f func()) float64 {
		n := 1
		for {
			start := time.Now()
			for i := 0; i < n; i++ {
				f()
			}
			el := time.Since(start)
			if el > 500*time.Millisecond {
				return float64(el.Nanoseconds()) / float64(n)
			}
			n *= 2
		}
	}
	parse := measure(func() { template.Must(template.New("bench").Parse(string(text))) })
	var buf bytes.Buffer
	render := measure(func() {
		buf.Reset()
		if err := t.Execute(&buf, data); err != nil {
			panic(err)
		}
	})
	fmt.Printf("%.0f %.0f\n", parse, render)
}
