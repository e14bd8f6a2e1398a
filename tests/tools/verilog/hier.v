// A module hierarchy with parameters and a generate loop: a row of
// parameterised add-and-compare cells.
`ifndef LANES
`define LANES 3
`endif
module lane #(parameter W = 4, parameter K = 1) (input [W-1:0] x, input [W-1:0] y, output [W-1:0] z,
                                                  output big);
  assign z = x + y + K;
  assign big = x > y;
endmodule

module hier #(parameter W = 3) (input [W*`LANES-1:0] xs, input [W*`LANES-1:0] ys, output [W*`LANES-1:0] zs,
                               output [`LANES-1:0] bigs);
  genvar i;
  generate
    for (i = 0; i < `LANES; i = i + 1) begin : lanes
      lane #(.W(W), .K(i)) u (.x(xs[W*i +: W]), .y(ys[W*i +: W]), .z(zs[W*i +: W]), .big(bigs[i]));
    end
  endgenerate
endmodule
