// Package keystore holds the daemon's key-value pair types under the names
// templates see in %T and in messages: keystore.KVPair and keystore.KVPairs.
package keystore

type KVPair struct {
	Key   string
	Value string
}

type KVPairs []KVPair
